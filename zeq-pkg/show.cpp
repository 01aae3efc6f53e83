// zeq-pkg show. The text form reads like readelf: a header block, then one
// block per part of the model that is present, then one tile's segment table.
// Tiles usually share one layout (they differ only in the bytes the build
// patches per tile), so the table is followed by one line saying which tiles
// share it rather than by a table per tile.
#include "zeq-pkg/show.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "package/format.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/printable.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/json.hpp"

namespace zeq::pkg {
namespace {

using package::Application;
using package::Binding;
using package::TileImage;

// What the segment table shows of a tile: everything but its number and the
// segments' bytes.
bool same_layout(const TileImage& a, const TileImage& b) {
  // The segment counts are compared here, before the loop, because the loop indexes b by a's size.
  if (a.entry_point != b.entry_point || a.command_address != b.command_address ||
      a.diagnostic_address != b.diagnostic_address || a.segments.size() != b.segments.size())
    return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    // Only the size of the data is compared, so tiles whose bytes differ still match. Segments are
    // paired by position: the same segments stored in another order count as another layout.
    if (x.address != y.address || x.memory_size != y.memory_size || x.data.size() != y.data.size() ||
        x.flags != y.flags)
      return false;
  }
  return true;
}

// The tiles are sorted once, and both the count and the range come from that list, so five tiles
// numbered 10 to 14 read "5 (physical 10-14)".
void show_header(std::string& out, const PackageFile& file) {
  const auto tiles = sorted_tiles(file.application);
  out += fmt::format("Package {}\n", printable(file.path.string()));
  out += fmt::format("  File size:          {}\n", count_bytes(file.size));
  // The schema version, target and memory window are printed from constants, not from the loaded
  // file.
  out += fmt::format("  Schema version:     {}\n", package::SCHEMA_VERSION);
  out += fmt::format("  Compiler version:   {}\n", printable(file.application.compiler_version));
  out += fmt::format("  Target:             {}\n", zeq21::TARGET_NAME);
  // The end of the window is base plus size: 0x4c000 + 0x9c000 gives 0xe8000, and the size in
  // decimal is 638976 bytes.
  out += fmt::format("  Memory window:      {} ({})\n", format_range(zeq21::TILE_MEMORY_BASE, zeq21::TILE_MEMORY_SIZE),
                     count_bytes(zeq21::TILE_MEMORY_SIZE));
  out += fmt::format("  Tiles:              {} (physical {})\n", tiles.size(), format_tiles(tiles));
}

// Serves inputs, outputs and weights alike. An empty list returns before the title is written. The
// newline that separates blocks is written at the start of a block, so a block that is left out
// leaves no stray blank line.
void show_bindings(std::string& out, std::string_view title, const std::vector<Binding>& bindings) {
  if (bindings.empty()) return;
  out += fmt::format("\n{} ({}):\n", title, bindings.size());
  for (const auto& binding : bindings) {
    // A binding without slices still gets this line; an empty dtype is spelled out so that the gap
    // before the shape is not mistaken for a missing word.
    out += fmt::format("  {}: {} {}\n", printable(binding.name),
                       binding.dtype.empty() ? "(no dtype)" : printable(binding.dtype), format_shape(binding.shape));
    for (const auto& slice : binding.slices) out += fmt::format("    {}\n", format_slice(slice));
  }
}

void show_entry_points(std::string& out, const Application& application) {
  if (application.entry_points.empty()) return;
  out += fmt::format("\nEntry points ({}):\n", application.entry_points.size());
  for (const auto& entry : application.entry_points)
    out += fmt::format("  {}: command {}, external syncs {}\n", printable(entry.name), entry.command,
                       entry.external_syncs);
}

void show_host_exchange(std::string& out, const package::HostExchange& exchange) {
  // The block is left out only when the exchange equals a default-constructed one. One field that
  // differs brings back the whole block, with its empty lists shown too.
  if (exchange == package::HostExchange{}) return;
  out += "\nHost exchange:\n";
  out += fmt::format("  Startup mark:       0x{:x}\n", exchange.startup_mark);
  out += fmt::format("  Command word:       page {} + 0x{:x}\n", exchange.command_page, exchange.command_offset);
  // Printed in stored order with repeats kept, since the sequence is the information: 5, 2, 5
  // stays as it is.
  out += fmt::format("  Attach order:       {}\n", format_list(exchange.attach_order));
  out += fmt::format("  Pages ({}):\n", exchange.pages.size());
  for (const auto& page : exchange.pages) out += fmt::format("    page {}: {}\n", page.index, count_bytes(page.size));
  out += fmt::format("  Calls ({}):\n", exchange.calls.size());
  for (const auto& call : exchange.calls) {
    out += fmt::format("    {}: command {}, phases {}, invocations {}\n", printable(call.name), call.command,
                       call.phases, call.invocations);
    // The batch ends are printed as stored and are not checked against the number of inputs or
    // outputs, so a model with inconsistent values can still be inspected.
    out += fmt::format("      input batch ends: {}\n", format_list(call.input_batch_ends));
    out += fmt::format("      output batch ends: {}\n", format_list(call.output_batch_ends));
    // Slices are numbered from zero by their position in the call; inputs and outputs each start
    // their own count.
    for (std::size_t i = 0; i < call.inputs.size(); ++i)
      out += fmt::format("      input {}: {}\n", i, format_slice(call.inputs[i]));
    for (std::size_t i = 0; i < call.outputs.size(); ++i)
      out += fmt::format("      output {}: {}\n", i, format_slice(call.outputs[i]));
  }
}

void show_config_writes(std::string& out, const Application& application) {
  if (application.device_config_writes.empty()) return;
  out += fmt::format("\nDevice configuration writes ({}):\n", application.device_config_writes.size());
  for (const auto& write : application.device_config_writes)
    out += fmt::format("  0x{:x} = 0x{:x}\n", write.offset, write.value);
}

// The tile must be an element of application.tiles, as the one from find_tile is: the closing line
// about shared layouts counts on the tile matching itself.
void show_tile(std::string& out, const Application& application, const TileImage& tile) {
  out += fmt::format("\nTile {}: entry {}, command {}, diagnostic {}\n", tile.physical_tile,
                     format_address(tile.entry_point), format_address(tile.command_address),
                     format_address(tile.diagnostic_address));
  out += "  Address    End        Memory size  Data size  Flags\n";
  for (const auto& segment : tile.segments) {
    // A segment past the 32-bit address space fails validation; a model that
    // was not validated still shows.
    const auto end = end_address(segment.address, segment.memory_size);
    // The column widths match the heading above: addresses are padded to 10, sizes right-aligned
    // to 11 and 9. End is address plus memory size, so 0x4c000 with 4096 bytes ends at 0x4d000,
    // and an empty segment ends where it starts. Data size may be smaller than memory size, as
    // with 3003 bytes in 4096.
    out += fmt::format("  {:<10} {:<10} {:>11}  {:>9}  {}\n", format_address(segment.address),
                       end ? format_address(*end) : "beyond", segment.memory_size, segment.data.size(),
                       format_flags(segment.flags));
  }
  if (tile.segments.empty()) out += "  (no segments)\n";

  // With a single tile there is nothing to compare, and the branch for "All" below would otherwise
  // be taken.
  const std::size_t count = application.tiles.size();
  if (count == 1) return;
  // The shown tile is collected as well, so the list has at least one entry, and a size of one
  // means that no other tile matches.
  std::vector<std::uint32_t> sharing;
  for (const auto& other : application.tiles)
    if (same_layout(other, tile)) sharing.push_back(other.physical_tile);
  // The tiles are visited in stored order, which need not be ascending; sorting gives format_tiles
  // the same kind of list as the header does, so that neighbours read as a range such as 0-3.
  std::sort(sharing.begin(), sharing.end());
  if (sharing.size() == count)
    out += fmt::format("  All {} tiles have this segment layout.\n", count);
  else if (sharing.size() == 1)
    out += fmt::format("  No other tile has this segment layout.\n");
  else
    out += fmt::format("  Tiles {} have this segment layout; the other {} differ.\n", format_tiles(sharing),
                       count - sharing.size());
}

}  // namespace

// Loading and the tile check come before the first write, so a package that fails either one
// leaves nothing in the output, not even its lead.
std::expected<CommandOutput, Error> run_command(const ShowOptions& options, const PackageTurn& package, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(std::string(package.argument)));
  if (options.tile) ZEQ_TRY(require_tile(file, *options.tile));
  out.write(package.lead);
  if (!options.json) {
    // Without a tile option this takes the lowest physical number, not the first tile stored.
    // value_or evaluates its argument even when a tile was given, so the package must hold at
    // least one tile in both cases.
    out.write(format_show(file, options.tile.value_or(sorted_tiles(file.application).front())));
    return CommandOutput{};
  }
  // The optional is passed on as it is: without a tile the JSON lists every tile, while the text
  // form above falls back to one.
  write_show_json(out, file, options.tile, package.depth);
  return CommandOutput{};
}

// The order of the calls is the order of the blocks. Each block function appends to the same
// string and decides for itself whether it has anything to show.
std::string format_show(const PackageFile& file, std::uint32_t tile) {
  const Application& application = file.application;
  std::string out;
  show_header(out, file);
  show_bindings(out, "Inputs", application.inputs);
  show_bindings(out, "Outputs", application.outputs);
  show_bindings(out, "Weights", application.weights);
  show_entry_points(out, application);
  show_host_exchange(out, application.host_exchange);
  show_config_writes(out, application);
  // An unknown tile drops the table but keeps the rest of the text. run_command rejects such a
  // tile earlier, so this matters to direct callers.
  if (const TileImage* shown = find_tile(application, tile)) show_tile(out, application, *shown);
  return out;
}

namespace {

// Writes only the members. The surrounding object comes from objects(), which calls this once per
// tile, so it must not open or close one itself.
void write_tile(JsonWriter& json, const TileImage& tile) {
  json.key("physical_tile").value(tile.physical_tile);
  json.key("entry_point").value(tile.entry_point);
  json.key("command_address").value(tile.command_address);
  json.key("diagnostic_address").value(tile.diagnostic_address);
  json.key("segments").objects(tile.segments, [](JsonWriter& json, const package::Segment& segment) {
    json.key("address").value(segment.address);
    json.key("memory_size").value(segment.memory_size);
    // The bytes are written in full as hex. There is no separate data size key as in the text
    // table; a reader gets it as half the number of digits.
    json.key("data").hex(segment.data);
    json.key("flags").value(segment.flags);
    // Uses the same function as the segment table, so both forms spell the flags alike.
    json.key("flags_text").value(format_flags(segment.flags));
  });
}

// The strings go to the writer unescaped by printable, because the writer does the JSON escaping.
// An empty dtype stays an empty string here, without the text form's placeholder.
void write_binding(JsonWriter& json, const Binding& binding) {
  json.key("name").value(binding.name);
  json.key("dtype").value(binding.dtype);
  json.key("shape").numbers(binding.shape);
  json.key("slices").objects(binding.slices, [](JsonWriter& json, const package::RegionSlice& slice) {
    // The key differs from the field name so that slices and tiles name a physical tile by the
    // same key.
    json.key("physical_tile").value(slice.tile);
    json.key("tile_address").value(slice.tile_address);
    json.key("file_offset").value(slice.file_offset);
    json.key("size").value(slice.size);
  });
}

void write_host_slice(JsonWriter& json, const package::HostSlice& slice) {
  json.key("page").value(slice.page);
  json.key("page_offset").value(slice.page_offset);
  json.key("file_offset").value(slice.file_offset);
  json.key("size").value(slice.size);
}

void write_host_call(JsonWriter& json, const package::HostCall& call) {
  json.key("name").value(call.name);
  json.key("command").value(call.command);
  json.key("phases").value(call.phases);
  json.key("inputs").objects(call.inputs, write_host_slice);
  json.key("outputs").objects(call.outputs, write_host_slice);
  json.key("invocations").value(call.invocations);
  json.key("input_batch_ends").numbers(call.input_batch_ends);
  json.key("output_batch_ends").numbers(call.output_batch_ends);
}

// Unlike the element writers above, this opens and closes its own object, because the exchange is
// a single value after a key and not an element of a list.
void write_host_exchange(JsonWriter& json, const package::HostExchange& exchange) {
  json.begin_object();
  json.key("startup_mark").value(exchange.startup_mark);
  json.key("command_page").value(exchange.command_page);
  json.key("command_offset").value(exchange.command_offset);
  json.key("pages").objects(exchange.pages, [](JsonWriter& json, const package::HostPage& page) {
    json.key("index").value(page.index);
    json.key("size").value(page.size);
  });
  json.key("attach_order").numbers(exchange.attach_order);
  json.key("calls").objects(exchange.calls, write_host_call);
  json.end_object();
}

}  // namespace

// The keys are written straight to the output in the order of these calls, so moving a line
// changes the document's layout.
void write_show_json(Output& out, const PackageFile& file, std::optional<std::uint32_t> tile, std::size_t depth) {
  const Application& application = file.application;
  JsonWriter json(out, depth);
  json.begin_document("show");
  json.key("file").value(file.path.native());
  json.key("file_size").value(file.size);
  // The reader accepts only packages whose header holds these values.
  json.key("schema_version").value(package::SCHEMA_VERSION);
  json.key("target").value(zeq21::TARGET_NAME);
  json.key("tile_memory_base").value(zeq21::TILE_MEMORY_BASE);
  json.key("tile_memory_size").value(zeq21::TILE_MEMORY_SIZE);
  json.key("compiler_version").value(application.compiler_version);
  // A view on the model's own tiles: narrowing it to one tile copies no segment data. It is valid
  // as long as file is.
  std::span<const TileImage> tiles = application.tiles;
  if (tile) {
    const TileImage* shown = find_tile(application, *tile);
    // A tile that is not found gives an empty array, not the full list, so a wrong number cannot
    // pass for a request for all tiles.
    tiles = shown ? std::span(shown, 1) : std::span<const TileImage>();
  }
  json.key("tiles").objects(tiles, write_tile);
  json.key("inputs").objects(application.inputs, write_binding);
  json.key("outputs").objects(application.outputs, write_binding);
  json.key("weights").objects(application.weights, write_binding);
  // Written even when the exchange is all defaults, so JSON readers can rely on the key; the text
  // form leaves the block out in that case.
  json.key("host_exchange");
  write_host_exchange(json, application.host_exchange);
  json.key("entry_points").objects(application.entry_points, [](JsonWriter& json, const package::EntryPoint& entry) {
    json.key("name").value(entry.name);
    json.key("command").value(entry.command);
    json.key("external_syncs").value(entry.external_syncs);
  });
  json.key("device_config_writes")
      .objects(application.device_config_writes, [](JsonWriter& json, const package::DeviceConfigWrite& write) {
        json.key("offset").value(write.offset);
        json.key("value").value(write.value);
      });
  json.end_document();
}

}  // namespace zeq::pkg
