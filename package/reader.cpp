// The package reader. The stream framing is checked here, before the message
// library sees the bytes, so that the common ways a file goes wrong (empty,
// cut short, not a package at all) get messages of their own; what lies
// inside the segments is the library's to check, within the traversal and
// nesting limits set from the file's size.
#include "package/reader.hpp"

#include <cstring>
#include <string>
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

// The segment table: a u32 holding the segment count minus one, a u32 size in
// words per segment, padded to a whole word; then the segments, and nothing
// after them.
PackageResult<void> check_framing(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return invalid("file is empty");
  if (bytes.size() < WORD)
    return invalid(fmt::format("file ends inside the segment table after {} bytes", bytes.size()));
  ZEQ_TRY_ASSIGN(const std::uint64_t table, segment_table_bytes(bytes));
  if (bytes.size() < table)
    return invalid(fmt::format("file ends inside the segment table after {} bytes", bytes.size()));
  ZEQ_TRY_ASSIGN(const std::uint64_t total, message_bytes(bytes.first(table)));
  return check_file_size(total, bytes.size());
}

std::string text(capnp::Text::Reader value) { return std::string(value.cStr(), value.size()); }

std::vector<std::uint32_t> u32s(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (std::uint32_t value : list) values.push_back(value);
  return values;
}

// Segment bytes stay in the message's memory (`message` holds all of it):
// the model shares them instead of copying each segment's bytes.
std::vector<Segment> read_segments(capnp::List<::Segment>::Reader list, const SharedBytes& message) {
  std::vector<Segment> segments;
  segments.reserve(list.size());
  for (auto in : list) {
    const auto data = in.getData();
    // A segment without data may have no blob at all, whose bytes are
    // nowhere in the message.
    SharedBytes bytes;
    if (data.size() != 0)
      bytes = message.subspan(static_cast<std::size_t>(data.begin() - message.data()), data.size());
    segments.push_back(Segment{in.getAddress(), in.getMemorySize(), std::move(bytes), in.getFlags()});
  }
  return segments;
}

std::vector<TileImage> read_tiles(capnp::List<::TileImage>::Reader list, const SharedBytes& message) {
  std::vector<TileImage> tiles;
  tiles.reserve(list.size());
  for (auto in : list) {
    tiles.push_back(TileImage{in.getPhysicalTile(), in.getEntryPoint(), in.getCommandAddress(),
                              in.getDiagnosticAddress(), read_segments(in.getSegments(), message)});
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
  for (auto in : list)
    slices.push_back(HostSlice{in.getPage(), in.getPageOffset(), in.getFileOffset(), in.getSize()});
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
    return invalid(
        fmt::format("unsupported schema version {}, expected {}", root.getSchemaVersion(), SCHEMA_VERSION));
  const auto target = root.getTarget();
  if (std::string_view(target.cStr(), target.size()) != zeq21::TARGET_NAME)
    return invalid(fmt::format("package is for target \"{}\", not {}", text(target), zeq21::TARGET_NAME));
  if (root.getTileMemoryBase() != zeq21::TILE_MEMORY_BASE ||
      root.getTileMemorySize() != zeq21::TILE_MEMORY_SIZE)
    return invalid(
        fmt::format("tile memory window base 0x{:x} size 0x{:x} is not the {} window base 0x{:x} "
                    "size 0x{:x}",
                    root.getTileMemoryBase(), root.getTileMemorySize(), zeq21::TARGET_NAME,
                    zeq21::TILE_MEMORY_BASE, zeq21::TILE_MEMORY_SIZE));
  return {};
}

capnp::ReaderOptions reader_options(std::size_t size) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversal_limit_words(size);
  options.nestingLimit = NESTING_LIMIT;
  return options;
}

// The model, in the order of its fields.
Application read_model(::Application::Reader root, const SharedBytes& message) {
  Application application;
  application.compiler_version = text(root.getCompilerVersion());
  application.tiles = read_tiles(root.getTiles(), message);
  application.inputs = read_bindings(root.getInputs());
  application.outputs = read_bindings(root.getOutputs());
  application.weights = read_bindings(root.getWeights());
  application.host_exchange = read_host_exchange(root.getHostExchange());
  const auto entries = root.getEntryPoints();
  application.entry_points.reserve(entries.size());
  for (auto entry : entries)
    application.entry_points.push_back(
        EntryPoint{text(entry.getName()), entry.getCommand(), entry.getExternalSyncs()});
  const auto writes = root.getDeviceConfigWrites();
  application.device_config_writes.reserve(writes.size());
  for (auto write : writes)
    application.device_config_writes.push_back(DeviceConfigWrite{write.getOffset(), write.getValue()});
  return application;
}

// The message library reads words in place, so the message must be word
// aligned: unaligned bytes go to an aligned copy first.
SharedBytes aligned(const SharedBytes& bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) return bytes;
  const std::size_t count = bytes.size() / WORD;
  std::shared_ptr<std::uint64_t[]> words = std::make_shared_for_overwrite<std::uint64_t[]>(count);
  std::memcpy(words.get(), bytes.data(), bytes.size());
  const std::span<const std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(words.get()), bytes.size());
  return SharedBytes(std::move(words), copy);
}

PackageResult<Application> read_message(const SharedBytes& message) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(message.data()),
                                              message.size() / WORD);
  capnp::FlatArrayMessageReader reader(words, reader_options(message.size()));
  const auto root = reader.getRoot<::Application>();
  ZEQ_TRY(check_header(root));
  return read_model(root, message);
}

}  // namespace

PackageResult<std::uint64_t> segment_table_bytes(std::span<const std::uint8_t> head) {
  const std::uint64_t segments = std::uint64_t{load_le32(head.data())} + 1;
  if (segments > MAX_MESSAGE_SEGMENTS)
    return invalid(
        fmt::format("segment table announces {} segments, more than {}", segments, MAX_MESSAGE_SEGMENTS));
  return (4 * (segments + 1) + WORD - 1) / WORD * WORD;
}

PackageResult<std::uint64_t> message_bytes(std::span<const std::uint8_t> table) {
  // At most 512 segments of at most 2^32 - 1 words each: the sum stays under
  // 2^45 bytes.
  const std::uint64_t segments = std::uint64_t{load_le32(table.data())} + 1;
  std::uint64_t total = table.size();
  for (std::uint64_t i = 0; i < segments; ++i) total += WORD * std::uint64_t{load_le32(table.data() + 4 + 4 * i)};
  if (total > MAX_PACKAGE_BYTES)
    return invalid(fmt::format("the segment table announces {} bytes, more than the {} of the largest package",
                               total, MAX_PACKAGE_BYTES));
  return total;
}

PackageResult<void> check_file_size(std::uint64_t message_size, std::uint64_t file_size) {
  if (message_size > file_size)
    return invalid(fmt::format("file is truncated: the segment table announces {} bytes, the file has {}",
                               message_size, file_size));
  if (message_size < file_size) return invalid(fmt::format("{} bytes follow the message", file_size - message_size));
  return {};
}

std::uint64_t traversal_limit_words(std::size_t size) { return 2 * std::uint64_t{size / WORD}; }

PackageResult<Application> read_application(const SharedBytes& file) {
  ZEQ_TRY(check_framing(file));
  ZEQ_TRY_ASSIGN(Application application, guarded("reading the message", [&]() -> PackageResult<Application> {
                   return read_message(aligned(file));
                 }));
  ZEQ_TRY(application.validate());
  return application;
}

}  // namespace zeq::package
