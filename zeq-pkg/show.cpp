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
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/json.hpp"
#include "support/printable.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::pkg {
namespace {

using package::Application;
using package::Binding;
using package::TileImage;

// What the segment table shows of a tile: everything but its number and the
// segments' bytes.
bool same_layout(const TileImage& a, const TileImage& b) {
  if (a.entry_point != b.entry_point || a.command_address != b.command_address ||
      a.diagnostic_address != b.diagnostic_address || a.segments.size() != b.segments.size())
    return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    if (x.address != y.address || x.memory_size != y.memory_size || x.data.size() != y.data.size() ||
        x.flags != y.flags)
      return false;
  }
  return true;
}

void show_header(std::string& out, const PackageFile& file) {
  const auto tiles = sorted_tiles(file.application);
  out += fmt::format("Package {}\n", printable(file.path.string()));
  out += fmt::format("  File size:          {}\n", count_bytes(file.size));
  out += fmt::format("  Schema version:     {}\n", package::SCHEMA_VERSION);
  out += fmt::format("  Compiler version:   {}\n", printable(file.application.compiler_version));
  out += fmt::format("  Target:             {}\n", zeq21::TARGET_NAME);
  out += fmt::format("  Memory window:      {} ({})\n",
                     format_range(zeq21::TILE_MEMORY_BASE, zeq21::TILE_MEMORY_SIZE),
                     count_bytes(zeq21::TILE_MEMORY_SIZE));
  out += fmt::format("  Tiles:              {} (physical {})\n", tiles.size(), format_tiles(tiles));
}

void show_bindings(std::string& out, std::string_view title, const std::vector<Binding>& bindings) {
  if (bindings.empty()) return;
  out += fmt::format("\n{} ({}):\n", title, bindings.size());
  for (const auto& binding : bindings) {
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
  if (exchange == package::HostExchange{}) return;
  out += "\nHost exchange:\n";
  out += fmt::format("  Startup mark:       0x{:x}\n", exchange.startup_mark);
  out +=
      fmt::format("  Command word:       page {} + 0x{:x}\n", exchange.command_page, exchange.command_offset);
  out += fmt::format("  Attach order:       {}\n", format_list(exchange.attach_order));
  out += fmt::format("  Pages ({}):\n", exchange.pages.size());
  for (const auto& page : exchange.pages)
    out += fmt::format("    page {}: {}\n", page.index, count_bytes(page.size));
  out += fmt::format("  Calls ({}):\n", exchange.calls.size());
  for (const auto& call : exchange.calls) {
    out += fmt::format("    {}: command {}, phases {}, invocations {}\n", printable(call.name), call.command,
                       call.phases, call.invocations);
    out += fmt::format("      input batch ends: {}\n", format_list(call.input_batch_ends));
    out += fmt::format("      output batch ends: {}\n", format_list(call.output_batch_ends));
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

void show_tile(std::string& out, const Application& application, const TileImage& tile) {
  out += fmt::format("\nTile {}: entry {}, command {}, diagnostic {}\n", tile.physical_tile,
                     format_address(tile.entry_point), format_address(tile.command_address),
                     format_address(tile.diagnostic_address));
  out += "  Address    End        Memory size  Data size  Flags\n";
  for (const auto& segment : tile.segments) {
    // A segment past the 32-bit address space fails validation; a model that
    // was not validated still shows.
    const auto end = end_address(segment.address, segment.memory_size);
    out += fmt::format("  {:<10} {:<10} {:>11}  {:>9}  {}\n", format_address(segment.address),
                       end ? format_address(*end) : "beyond", segment.memory_size, segment.data.size(),
                       format_flags(segment.flags));
  }
  if (tile.segments.empty()) out += "  (no segments)\n";

  const std::size_t count = application.tiles.size();
  if (count == 1) return;
  std::vector<std::uint32_t> sharing;
  for (const auto& other : application.tiles)
    if (same_layout(other, tile)) sharing.push_back(other.physical_tile);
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

std::expected<CommandOutput, Error> run_command(const ShowOptions& options, const PackageTurn& package,
                                                Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(std::string(package.argument)));
  if (options.tile) ZEQ_TRY(require_tile(file, *options.tile));
  out.write(package.lead);
  if (!options.json) {
    out.write(format_show(file, options.tile.value_or(sorted_tiles(file.application).front())));
    return CommandOutput{};
  }
  const std::string document = format_show_json(file, options.tile);
  if (package.depth == 0) {
    out.write(document);
    return CommandOutput{};
  }
  // Nested: every line after the first indented further, and no final
  // newline. dump() escapes line breaks inside strings, so lines are lines.
  const std::string indent(2 * package.depth, ' ');
  std::string_view rest(document);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out.write(rest.substr(0, end + 1));
    out.write(indent);
    rest.remove_prefix(end + 1);
  }
  out.write(rest);
  return CommandOutput{};
}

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
  if (const TileImage* shown = find_tile(application, tile)) show_tile(out, application, *shown);
  return out;
}

Json show_json(const PackageFile& file, std::optional<std::uint32_t> tile) {
  if (!tile) return package_json(file, file.application.tiles);
  const TileImage* shown = find_tile(file.application, *tile);
  return package_json(file, shown ? std::span(shown, 1) : std::span<const TileImage>());
}

std::string format_show_json(const PackageFile& file, std::optional<std::uint32_t> tile) {
  return dump(show_json(file, tile));
}

}  // namespace zeq::pkg
