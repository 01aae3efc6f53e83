// Validation of the package model: the rules every package must meet before a
// single byte of it is written, checked in a fixed order so that the first
// violation met is the one reported.
#include "package/application.hpp"

#include <algorithm>
#include <compare>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/expected.hpp"

namespace zeq::package {
namespace {

// Segments and bindings must lie inside the tile memory window.
using zeq21::TILE_MEMORY_BASE;
using zeq21::TILE_MEMORY_END;

PackageResult<void> invalid(std::string message) { return std::unexpected(invalid_package(std::move(message))); }

PackageResult<void> validate_device_config_writes(std::span<const DeviceConfigWrite> writes) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(writes.size());
  for (const auto& write : writes) {
    // Values are never compared: two writes to one register are ambiguous.
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second)
      return invalid("unaligned or duplicate device configuration write");
  }
  return {};
}

// The segment rules of one tile: each inside the tile memory window with no
// more data than memory, and no two occupying the same byte.
PackageResult<void> validate_segments(const TileImage& tile) {
  struct Range {
    std::uint32_t address;
    std::uint32_t end;
    auto operator<=>(const Range&) const = default;
  };
  std::vector<Range> occupied;
  occupied.reserve(tile.segments.size());
  for (const auto& segment : tile.segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, segment.memory_size, &end)) return invalid("segment address overflow");
    if (segment.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END || segment.data.size() > segment.memory_size)
      return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    // An empty segment occupies no memory, so it cannot collide with anything.
    if (segment.memory_size != 0) occupied.push_back({segment.address, end});
  }
  // Sorted by (address, end), any overlap shows up between neighbours.
  std::sort(occupied.begin(), occupied.end());
  for (std::size_t i = 1; i < occupied.size(); ++i) {
    const Range& first = occupied[i - 1];
    const Range& second = occupied[i];
    if (first.end > second.address)
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 tile.physical_tile, first.address, first.end, second.address, second.end));
  }
  return {};
}

// The physical tile numbers seen. Its nodes come from one buffer that lives as
// long as the validation, because a heap allocation per tile was a visible
// part of a warm build of many tiles.
using PhysicalTiles = std::pmr::unordered_set<std::uint32_t>;

// Tile by tile: a later tile's duplicate number is reported only after every
// earlier tile passed its own segment rules. The tile numbers seen are kept
// in `seen` for the binding rules, which refer to them.
PackageResult<void> validate_tiles(std::span<const TileImage> tiles, PhysicalTiles& seen) {
  seen.reserve(tiles.size());
  for (const auto& tile : tiles) {
    if (!seen.insert(tile.physical_tile).second)
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    ZEQ_TRY(validate_segments(tile));
  }
  return {};
}

PackageResult<void> validate_slices(const Binding& binding, const PhysicalTiles& physical_tiles) {
  for (const auto& slice : binding.slices) {
    if (slice.size > UINT32_MAX) return invalid(fmt::format("binding {} slice is too large", binding.name));
    std::uint32_t end;
    if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size), &end))
      return invalid("binding address overflow");
    if (!physical_tiles.contains(slice.tile) || slice.tile_address < TILE_MEMORY_BASE || end > TILE_MEMORY_END)
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
  }
  return {};
}

PackageResult<void> validate_bindings(const Application& application, const PhysicalTiles& physical_tiles) {
  // Names are shared by inputs, outputs and weights: a host addresses them by name alone.
  std::unordered_set<std::string_view> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second)
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      ZEQ_TRY(validate_slices(binding, physical_tiles));
    }
  }
  return {};
}

using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;

// True when [offset, offset + size) lies inside a page of `page_size` bytes; a
// sum beyond the 64-bit range lies outside every page.
bool fits_page(std::uint64_t offset, std::uint64_t size, std::uint64_t page_size) {
  std::uint64_t end;
  return !__builtin_add_overflow(offset, size, &end) && end <= page_size;
}

PackageResult<void> validate_host_slices(const HostCall& call, std::span<const HostSlice> slices,
                                         const PageSizes& pages) {
  for (const auto& slice : slices) {
    auto page = pages.find(slice.page);
    if (page == pages.end()) return invalid(fmt::format("host call {} references missing page", call.name));
    if (!fits_page(slice.page_offset, slice.size, page->second))
      return invalid(fmt::format("host call {} exceeds page bounds", call.name));
  }
  return {};
}

PackageResult<void> validate_host_exchange(const HostExchange& exchange) {
  PageSizes pages;
  pages.reserve(exchange.pages.size());
  for (const auto& page : exchange.pages) pages.emplace(page.index, page.size);
  const bool attach_known =
      std::ranges::all_of(exchange.attach_order, [&](std::uint32_t index) { return pages.contains(index); });
  if (pages.size() < exchange.pages.size() || !attach_known) return invalid("invalid host page table");

  // The command location only matters once there is a call to announce.
  if (!exchange.calls.empty()) {
    auto page = pages.find(exchange.command_page);
    if (page == pages.end() || !fits_page(exchange.command_offset, 4, page->second))
      return invalid("invalid host startup protocol");
  }

  for (const auto& call : exchange.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    ZEQ_TRY(validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()));
    ZEQ_TRY(validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()));
    ZEQ_TRY(validate_host_slices(call, call.inputs, pages));
    ZEQ_TRY(validate_host_slices(call, call.outputs, pages));
  }
  return {};
}

}  // namespace

PackageResult<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                             std::span<const std::uint32_t> ends, std::size_t slice_count) {
  // No boundaries: the call moves all its slices as one unbatched transfer.
  if (ends.empty()) return {};
  std::uint32_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count)
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    previous = end;
  }
  if (previous != slice_count)
    return invalid(
        fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, previous, slice_count));
  return {};
}

PackageResult<void> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  ZEQ_TRY(validate_device_config_writes(device_config_writes));
  std::pmr::monotonic_buffer_resource memory;
  PhysicalTiles physical_tiles(&memory);
  ZEQ_TRY(validate_tiles(tiles, physical_tiles));
  ZEQ_TRY(validate_bindings(*this, physical_tiles));
  return validate_host_exchange(host_exchange);
}

}  // namespace zeq::package
