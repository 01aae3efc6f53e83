// The package reader. The stream framing is checked here, before the message
// library sees the bytes, so that the common ways a file goes wrong (empty,
// cut short, not a package at all) get messages of their own; what lies
// inside the segments is the library's to check, within the traversal and
// nesting limits set from the file's size.
#include "package/reader.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <capnp/serialize.h>
#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "package/application.capnp.h"
#include "package/capnp_guard.hpp"
#include "package/format.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::package {
namespace {

constexpr std::size_t WORD = sizeof(capnp::word);

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(invalid_package(std::move(message)));
}

// A stream's buffer grows by at most this much at a time, so that a stream
// that announces much and ends early costs what it sent.
constexpr std::size_t STREAM_CHUNK = 1 << 20;

// The bytes of the file read so far, in words: the message library reads the
// message in place, and words keep it aligned.
class Reading {
 public:
  explicit Reading(ByteSource& source) : source_(source) {}

  // Reads until `size` bytes are in or the file ends (ended()).
  std::expected<void, std::error_code> up_to(std::uint64_t size) {
    while (have_ < size) {
      const std::uint64_t want = std::min<std::uint64_t>(size, have_ + STREAM_CHUNK);
      if (words_.size() * WORD < want) words_.resize(static_cast<std::size_t>((want + WORD - 1) / WORD));
      const auto got = source_.read(std::span(bytes_at(have_), static_cast<std::size_t>(want - have_)));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        ended_ = true;
        return {};
      }
      have_ += *got;
    }
    return {};
  }

  // Room for `size` bytes without growing on the way.
  void reserve(std::uint64_t size) { words_.reserve(static_cast<std::size_t>((size + WORD - 1) / WORD)); }

  bool ended() const { return ended_; }
  std::uint64_t size() const { return have_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(words_.data()), static_cast<std::size_t>(have_)};
  }
  // The first `count` words, the message once it is all in.
  kj::ArrayPtr<const capnp::word> words(std::size_t count) const { return {words_.data(), count}; }

 private:
  std::uint8_t* bytes_at(std::uint64_t offset) { return reinterpret_cast<std::uint8_t*>(words_.data()) + offset; }

  ByteSource& source_;
  std::vector<capnp::word> words_;
  std::uint64_t have_ = 0;
  bool ended_ = false;
};

// The size of the segment table from its first word: a u32 holding the
// segment count minus one, then a u32 size in words per segment, padded to a
// whole word.
PackageResult<std::uint64_t> segment_table_bytes(std::span<const std::uint8_t> head) {
  const std::uint64_t segments = std::uint64_t{load_le32(head.data())} + 1;
  if (segments > MAX_MESSAGE_SEGMENTS)
    return invalid(fmt::format("segment table announces {} segments, more than {}", segments, MAX_MESSAGE_SEGMENTS));
  return (4 * (segments + 1) + WORD - 1) / WORD * WORD;
}

// The size of the message, table included, from the whole table.
PackageResult<std::uint64_t> message_bytes(std::span<const std::uint8_t> table) {
  // At most 512 segments of at most 2^32 - 1 words each: the sum stays under
  // 2^45 bytes.
  const std::uint64_t segments = std::uint64_t{load_le32(table.data())} + 1;
  std::uint64_t total = table.size();
  for (std::uint64_t i = 0; i < segments; ++i) total += WORD * std::uint64_t{load_le32(table.data() + 4 + 4 * i)};
  if (total > MAX_PACKAGE_BYTES)
    return invalid(fmt::format("the segment table announces {} bytes, more than the {} of the largest package", total,
                               MAX_PACKAGE_BYTES));
  return total;
}

// The message's size against the file's; nothing follows the segments.
PackageResult<void> check_file_size(std::uint64_t message_size, std::uint64_t file_size) {
  if (message_size > file_size)
    return invalid(fmt::format("file is truncated: the segment table announces {} bytes, the file has {}", message_size,
                               file_size));
  if (message_size < file_size) return invalid(fmt::format("{} bytes follow the message", file_size - message_size));
  return {};
}

std::unexpected<PackageError> ends_inside_table(std::uint64_t size) {
  if (size == 0) return invalid("file is empty");
  return invalid(fmt::format("file ends inside the segment table after {} bytes", size));
}

std::string text(capnp::Text::Reader value) { return std::string(value.cStr(), value.size()); }

std::vector<std::uint32_t> u32s(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (std::uint32_t value : list) values.push_back(value);
  return values;
}

std::vector<Segment> read_segments(capnp::List<::Segment>::Reader list) {
  std::vector<Segment> segments;
  segments.reserve(list.size());
  for (auto in : list) {
    const auto data = in.getData();
    segments.push_back(Segment{in.getAddress(), in.getMemorySize(), {data.begin(), data.end()}, in.getFlags()});
  }
  return segments;
}

std::vector<TileImage> read_tiles(capnp::List<::TileImage>::Reader list) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (auto in : list) {
    tiles.push_back(TileImage{in.getPhysicalTile(), in.getEntryPoint(), in.getCommandAddress(),
                              in.getDiagnosticAddress(), read_segments(in.getSegments())});
  }
  return tiles;
}

std::vector<Binding> read_bindings(capnp::List<::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (auto in : list) {
    Binding binding{text(in.getName()), text(in.getDtype()), u32s(in.getShape()), {}};
    const auto slices = in.getSlices();
    binding.slices.reserve(slices.size());
    for (auto slice : slices)
      binding.slices.push_back(
          RegionSlice{slice.getTile(), slice.getTileAddress(), slice.getFileOffset(), slice.getSize()});
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto in : list) slices.push_back(HostSlice{in.getPage(), in.getPageOffset(), in.getFileOffset(), in.getSize()});
  return slices;
}

HostExchange read_host_exchange(::HostExchange::Reader in) {
  HostExchange exchange;
  exchange.startup_mark = in.getStartupMark();
  exchange.command_page = in.getCommandPage();
  exchange.command_offset = in.getCommandOffset();
  const auto pages = in.getPages();
  exchange.pages.reserve(pages.size());
  for (auto page : pages) exchange.pages.push_back(HostPage{page.getIndex(), page.getSize()});
  exchange.attach_order = u32s(in.getAttachOrder());
  const auto calls = in.getCalls();
  exchange.calls.reserve(calls.size());
  for (auto call : calls) {
    exchange.calls.push_back(HostCall{text(call.getName()), call.getCommand(), call.getPhases(),
                                      read_host_slices(call.getInputs()), read_host_slices(call.getOutputs()),
                                      call.getInvocations(), u32s(call.getInputBatchEnds()),
                                      u32s(call.getOutputBatchEnds())});
  }
  return exchange;
}

// The fields the writer fixes: a package of another layout, another
// processor or another memory window is not one this reader can describe.
PackageResult<void> check_header(::Application::Reader root) {
  if (root.getSchemaVersion() != SCHEMA_VERSION)
    return invalid(fmt::format("unsupported schema version {}, expected {}", root.getSchemaVersion(), SCHEMA_VERSION));
  const auto target = root.getTarget();
  if (std::string_view(target.cStr(), target.size()) != zeq21::TARGET_NAME)
    return invalid(fmt::format("package is for target \"{}\", not {}", text(target), zeq21::TARGET_NAME));
  if (root.getTileMemoryBase() != zeq21::TILE_MEMORY_BASE || root.getTileMemorySize() != zeq21::TILE_MEMORY_SIZE)
    return invalid(
        fmt::format("tile memory window base 0x{:x} size 0x{:x} is not the {} window base 0x{:x} "
                    "size 0x{:x}",
                    root.getTileMemoryBase(), root.getTileMemorySize(), zeq21::TARGET_NAME, zeq21::TILE_MEMORY_BASE,
                    zeq21::TILE_MEMORY_SIZE));
  return {};
}

capnp::ReaderOptions reader_options(std::size_t size) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words(size);
  options.nestingLimit = NESTING_LIMIT;
  return options;
}

// The model, in the order of its fields.
Application read_model(::Application::Reader root) {
  Application application;
  application.compiler_version = text(root.getCompilerVersion());
  application.tiles = read_tiles(root.getTiles());
  application.inputs = read_bindings(root.getInputs());
  application.outputs = read_bindings(root.getOutputs());
  application.weights = read_bindings(root.getWeights());
  application.host_exchange = read_host_exchange(root.getHostExchange());
  const auto entries = root.getEntryPoints();
  application.entry_points.reserve(entries.size());
  for (auto entry : entries)
    application.entry_points.push_back(EntryPoint{text(entry.getName()), entry.getCommand(), entry.getExternalSyncs()});
  const auto writes = root.getDeviceConfigWrites();
  application.device_config_writes.reserve(writes.size());
  for (auto write : writes)
    application.device_config_writes.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
  return application;
}

PackageResult<Application> read_message(kj::ArrayPtr<const capnp::word> words) {
  capnp::FlatArrayMessageReader reader(words, reader_options(words.size() * WORD));
  const auto root = reader.getRoot<::Application>();
  ZEQ_TRY(check_header(root));
  return read_model(root);
}

}  // namespace

// The framing, then the message: the bytes the segment table announces, read
// once. A file that ends early is reported as far as it goes.
std::expected<Application, ReadError> read_application(ByteSource& source) {
  using Failure = std::unexpected<ReadError>;
  Reading reading(source);
  if (auto read = reading.up_to(WORD); !read) return Failure(read.error());
  if (reading.ended()) return Failure(ends_inside_table(reading.size()).error());
  const auto table = segment_table_bytes(reading.bytes());
  if (!table) return Failure(table.error());
  if (auto read = reading.up_to(*table); !read) return Failure(read.error());
  if (reading.ended()) return Failure(ends_inside_table(reading.size()).error());
  const auto total = message_bytes(reading.bytes());
  if (!total) return Failure(total.error());
  if (const auto size = source.size()) {
    if (auto agrees = check_file_size(*total, *size); !agrees) return Failure(agrees.error());
    reading.reserve(*total);
  }
  if (auto read = reading.up_to(*total); !read) return Failure(read.error());
  if (reading.ended()) return Failure(check_file_size(*total, reading.size()).error());
  if (!source.size()) {
    // One byte more says whether anything follows; a stream cannot say how much.
    if (auto read = reading.up_to(*total + 1); !read) return Failure(read.error());
    if (!reading.ended())
      return Failure(invalid_package(fmt::format("more bytes follow the {} bytes of the message", *total)));
  }
  auto application = guarded([&]() -> PackageResult<Application> {
    return read_message(reading.words(static_cast<std::size_t>(*total / WORD)));
  });
  if (!application) return Failure(application.error());
  if (auto valid = application->validate(); !valid) return Failure(valid.error());
  return std::move(*application);
}

std::uint64_t traversal_limit_words(std::size_t size) { return 2 * std::uint64_t{size / WORD}; }

}  // namespace zeq::package
