// The package writer: encodes a validated Application as one Cap'n Proto
// message and writes it to a ByteSink in the standard stream framing.
//
// The order in which objects are created fixes where they land in the message
// segments, so the fill order below is part of the file format's stability: the
// same model always gives the same bytes.
#include "package/writer.hpp"

#include <string>

#include <capnp/serialize.h>
#include <fmt/format.h>
#include <kj/io.h>

#include "device/zeq21.hpp"
#include "package/application.capnp.h"
#include "package/capnp_guard.hpp"
#include "package/format.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"

namespace zeq::package {
namespace {

// Control enters at Application::write: it validates the model, has build_message fill a complete
// message through fill_root and the helpers under it, then has write_message push the finished
// segments through SinkStream into the sink. Lengths taken from the model pass through
// element_count or blob_size before the matching list or blob is created, and the first error
// travels straight back up. Errors raised inside the message library arrive as exceptions instead,
// so both the build and the write run inside guarded. No byte reaches the sink until the whole
// build has succeeded.
constexpr std::string_view EVENT_TARGET = "zeq_package";

// Encoding errors cannot be returned through the message library's setters,
// so the fill functions below report them by value and stop at the first one.
using Filled = PackageResult<void>;

// The reader only borrows the string's storage, so it must be used while the string is alive;
// set_text hands it to a setter at once, and the setter copies it into the message.
capnp::Text::Reader text(const std::string& value) {
  // std::string keeps a terminating zero byte, which the library's text reader expects.
  return capnp::Text::Reader(value.c_str(), value.size());
}

// Takes the setter as a callable because every text field has its own generated setter. The length
// is checked first, so an oversized string leaves the field unset.
template <typename SetText>
Filled set_text(const std::string& value, SetText&& set) {
  ZEQ_TRY(blob_size(value.size()));
  set(text(value));
  return {};
}

// The list must already have exactly as many elements as there are values. Callers get that length
// from element_count, which also keeps the 32-bit index from wrapping.
void write_u32_list(capnp::List<std::uint32_t>::Builder list, std::span<const std::uint32_t> values) {
  for (std::uint32_t i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

Filled write_segments(capnp::List<::Segment>::Builder list, std::span<const Segment> segments) {
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    auto out = list[i];
    out.setAddress(segment.address);
    out.setMemorySize(segment.memory_size);
    // Raw data shares the limit used for text. The data length is stored with the blob and
    // memory_size separately, so neither is derived from the other here.
    ZEQ_TRY_ASSIGN(const std::uint32_t size, blob_size(segment.data.size()));
    out.setData(capnp::Data::Reader(segment.data.data(), size));
    out.setFlags(segment.flags);
  }
  return {};
}

// A tile's segment list and its data are created before the next tile's, so with two tiles the
// message receives tile 0's list and blobs, then tile 1's.
Filled write_tiles(capnp::List<::TileImage>::Builder list, std::span<const TileImage> tiles) {
  for (std::uint32_t i = 0; i < tiles.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto out = list[i];
    out.setPhysicalTile(tile.physical_tile);
    out.setEntryPoint(tile.entry_point);
    out.setCommandAddress(tile.command_address);
    out.setDiagnosticAddress(tile.diagnostic_address);
    ZEQ_TRY_ASSIGN(const std::uint32_t count, element_count(tile.segments.size()));
    ZEQ_TRY(write_segments(out.initSegments(count), tile.segments));
  }
  return {};
}

// Slices hold only fixed-size numbers inside the list's own storage. Nothing is allocated per
// element and no length can be too large, hence no result to return.
void write_region_slices(capnp::List<::RegionSlice>::Builder list, std::span<const RegionSlice> slices) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    auto out = list[i];
    out.setTile(slices[i].tile);
    out.setTileAddress(slices[i].tile_address);
    out.setFileOffset(slices[i].file_offset);
    out.setSize(slices[i].size);
  }
}

// Each binding creates its objects in the order name, dtype, shape, slices, and finishes them
// before the next binding starts. Swapping two of these steps would keep the values but move their
// bytes. An empty shape or slice list still gets a list of length zero.
Filled write_bindings(capnp::List<::Binding>::Builder list, std::span<const Binding> bindings) {
  for (std::uint32_t i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto out = list[i];
    ZEQ_TRY(set_text(binding.name, [&](auto value) { out.setName(value); }));
    ZEQ_TRY(set_text(binding.dtype, [&](auto value) { out.setDtype(value); }));
    ZEQ_TRY_ASSIGN(const std::uint32_t dimensions, element_count(binding.shape.size()));
    write_u32_list(out.initShape(dimensions), binding.shape);
    ZEQ_TRY_ASSIGN(const std::uint32_t slices, element_count(binding.slices.size()));
    write_region_slices(out.initSlices(slices), binding.slices);
  }
  return {};
}

void write_host_slices(capnp::List<::HostSlice>::Builder list, std::span<const HostSlice> slices) {
  for (std::uint32_t i = 0; i < slices.size(); ++i) {
    auto out = list[i];
    out.setPage(slices[i].page);
    out.setPageOffset(slices[i].page_offset);
    out.setFileOffset(slices[i].file_offset);
    out.setSize(slices[i].size);
  }
}

// The two lists of batch ends are created before the two slice lists they accompany, inputs ahead
// of outputs in both pairs; that sequence is part of the byte layout.
Filled write_host_call(::HostCall::Builder out, const HostCall& call) {
  ZEQ_TRY(set_text(call.name, [&](auto value) { out.setName(value); }));
  out.setCommand(call.command);
  out.setPhases(call.phases);
  out.setInvocations(call.invocations);
  ZEQ_TRY_ASSIGN(const std::uint32_t input_ends, element_count(call.input_batch_ends.size()));
  write_u32_list(out.initInputBatchEnds(input_ends), call.input_batch_ends);
  ZEQ_TRY_ASSIGN(const std::uint32_t output_ends, element_count(call.output_batch_ends.size()));
  write_u32_list(out.initOutputBatchEnds(output_ends), call.output_batch_ends);
  ZEQ_TRY_ASSIGN(const std::uint32_t inputs, element_count(call.inputs.size()));
  write_host_slices(out.initInputs(inputs), call.inputs);
  ZEQ_TRY_ASSIGN(const std::uint32_t outputs, element_count(call.outputs.size()));
  write_host_slices(out.initOutputs(outputs), call.outputs);
  return {};
}

// Pages, attach order and calls are created in that order. The attach order is copied as given,
// without sorting or removing duplicates, since its sequence is the information it carries.
Filled write_host_exchange(::HostExchange::Builder out, const HostExchange& exchange) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);

  ZEQ_TRY_ASSIGN(const std::uint32_t page_count, element_count(exchange.pages.size()));
  auto pages = out.initPages(page_count);
  for (std::uint32_t i = 0; i < page_count; ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }

  ZEQ_TRY_ASSIGN(const std::uint32_t attach_count, element_count(exchange.attach_order.size()));
  write_u32_list(out.initAttachOrder(attach_count), exchange.attach_order);

  ZEQ_TRY_ASSIGN(const std::uint32_t call_count, element_count(exchange.calls.size()));
  auto calls = out.initCalls(call_count);
  for (std::uint32_t i = 0; i < call_count; ++i) ZEQ_TRY(write_host_call(calls[i], exchange.calls[i]));
  return {};
}

Filled write_entry_points(capnp::List<::EntryPoint>::Builder list, std::span<const EntryPoint> entries) {
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    auto out = list[i];
    ZEQ_TRY(set_text(entries[i].name, [&](auto value) { out.setName(value); }));
    out.setCommand(entries[i].command);
    out.setExternalSyncs(entries[i].external_syncs);
  }
  return {};
}

// Writes keep the model's order, and repeated offsets are kept as separate entries.
void write_device_config_writes(capnp::List<::DeviceConfigWrite>::Builder list,
                                std::span<const DeviceConfigWrite> writes) {
  for (std::uint32_t i = 0; i < writes.size(); ++i) {
    list[i].setOffset(writes[i].offset);
    list[i].setValue(writes[i].value);
  }
}

// Each list is created with its final length and filled before the next one is created, because a
// list in the message cannot grow in place. The target name and tile memory range come from the
// device constants, not from the model. An early return leaves the root partly filled.
Filled fill_root(::Application::Builder root, const Application& application) {
  root.setSchemaVersion(SCHEMA_VERSION);
  ZEQ_TRY(set_text(application.compiler_version, [&](auto value) { root.setCompilerVersion(value); }));
  // The text reader gets the view's pointer and length directly, so the constant has to be
  // followed by a zero byte.
  root.setTarget(capnp::Text::Reader(zeq21::TARGET_NAME.data(), zeq21::TARGET_NAME.size()));
  root.setTileMemoryBase(zeq21::TILE_MEMORY_BASE);
  root.setTileMemorySize(zeq21::TILE_MEMORY_SIZE);

  ZEQ_TRY_ASSIGN(const std::uint32_t tiles, element_count(application.tiles.size()));
  ZEQ_TRY(write_tiles(root.initTiles(tiles), application.tiles));

  ZEQ_TRY_ASSIGN(const std::uint32_t inputs, element_count(application.inputs.size()));
  ZEQ_TRY(write_bindings(root.initInputs(inputs), application.inputs));
  ZEQ_TRY_ASSIGN(const std::uint32_t outputs, element_count(application.outputs.size()));
  ZEQ_TRY(write_bindings(root.initOutputs(outputs), application.outputs));
  ZEQ_TRY_ASSIGN(const std::uint32_t weights, element_count(application.weights.size()));
  ZEQ_TRY(write_bindings(root.initWeights(weights), application.weights));

  ZEQ_TRY(write_host_exchange(root.initHostExchange(), application.host_exchange));

  ZEQ_TRY_ASSIGN(const std::uint32_t entries, element_count(application.entry_points.size()));
  ZEQ_TRY(write_entry_points(root.initEntryPoints(entries), application.entry_points));
  ZEQ_TRY_ASSIGN(const std::uint32_t config_writes, element_count(application.device_config_writes.size()));
  write_device_config_writes(root.initDeviceConfigWrites(config_writes), application.device_config_writes);
  return {};
}

// "{name}: {system message}", or the system message alone for a sink without a name.
std::string write_failure(std::string_view name, const std::error_code& error) {
  if (name.empty()) return error.message();
  return std::string(name) + ": " + error.message();
}

// Sends what the message library writes to a ByteSink. A failing sink becomes
// a kj::Exception that carries the sink's error text; write_message catches it.
class SinkStream final : public kj::OutputStream {
 public:
  explicit SinkStream(ByteSink& sink) : sink_(sink) {}

  void write(const void* buffer, size_t size) override;
  void write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override;

 private:
  // Borrowed: the sink must outlive the stream, which write_message ensures by creating the stream
  // inside its own call.
  ByteSink& sink_;
};

// The library's stream interface returns nothing, so throwing is the only way to stop
// writeMessage. For a sink named "a.zeq" on a full disk the text becomes "package write failed:
// a.zeq: No space left on device".
void SinkStream::write(const void* buffer, size_t size) {
  auto written = sink_.write({static_cast<const std::uint8_t*>(buffer), size});
  if (!written)
    kj::throwFatalException(
        kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                      kj::str("package write failed: ", write_failure(sink_.name(), written.error()).c_str())));
}

// Pieces go out one by one through the overload above, and a failure stops the rest, so the sink
// may be left holding a prefix of the message.
void SinkStream::write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto piece = pieces[i];
    // The first piece is the segment table. Its first word (segment count and
    // first size) leaves on its own, the rest of the table after it.
    if (i == 0 && piece.size() > 8) {
      // One segment needs a table of 8 bytes, which takes the other branch. Three segments need 4
      // + 3 * 4 = 16 bytes, sent as 8 and 8.
      write(piece.begin(), 8);
      write(piece.begin() + 8, piece.size() - 8);
    } else {
      write(piece.begin(), piece.size());
    }
  }
}

}  // namespace

// Accepts the limit itself. The check must precede the cast, which alone would turn 4294967297
// into 1.
PackageResult<std::uint32_t> element_count(std::size_t size) {
  if (size > MAX_LIST_ELEMENTS)
    return std::unexpected(capnp_error(
        fmt::format("list of {} elements exceeds the message format's limit of {}", size, MAX_LIST_ELEMENTS)));
  return static_cast<std::uint32_t>(size);
}

// Stops one short of the list limit, because text is stored with a terminating zero byte that
// counts as an element: a size equal to MAX_LIST_ELEMENTS passes element_count but is refused
// here.
PackageResult<std::uint32_t> blob_size(std::size_t size) {
  if (size >= MAX_LIST_ELEMENTS)
    return std::unexpected(capnp_error(
        fmt::format("text or data of {} bytes exceeds the message format's limit of {}", size, MAX_LIST_ELEMENTS - 1)));
  return static_cast<std::uint32_t>(size);
}

// After an error the message may hold only part of the application, so it must not be passed to
// write_message.
PackageResult<void> build_message(capnp::MessageBuilder& message, const Application& application) {
  return guarded([&] { return fill_root(message.initRoot<::Application>(), application); });
}

PackageResult<void> write_message(capnp::MessageBuilder& message, ByteSink& sink) {
  // The return type is spelled out because the empty braces below give the compiler nothing to
  // deduce it from.
  return guarded([&]() -> PackageResult<void> {
    SinkStream stream(sink);
    capnp::writeMessage(stream, message);
    return {};
  });
}

// Validation or build errors return before the sink is touched, while a sink error can come after
// some bytes have gone out. The closing log line appears only on success.
PackageResult<void> Application::write(ByteSink& sink) const {
  ZEQ_TRY(validate());
  log_event(Level::Info, EVENT_TARGET, "writing application package", {{"tiles", std::to_string(tiles.size())}});
  // The message lives only for this call: built completely, then written.
  capnp::MallocMessageBuilder message(FIRST_SEGMENT_WORDS, capnp::AllocationStrategy::GROW_HEURISTICALLY);
  ZEQ_TRY(build_message(message, *this));
  ZEQ_TRY(write_message(message, sink));
  log_event(Level::Info, EVENT_TARGET, "application package written");
  return {};
}

}  // namespace zeq::package
