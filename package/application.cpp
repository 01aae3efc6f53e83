// Validation of the package model: the rules every package must meet before a
// single byte of it is written, checked in a fixed order so that the first
// violation met is the one reported.
#include "package/application.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/expected.hpp"

namespace zeq::package {
namespace {

// Segments and bindings must lie inside the tile memory window.
using zeq21::TILE_MEMORY_BASE;
using zeq21::TILE_MEMORY_END;

PackageResult<void> invalid(std::string message) {
  return std::unexpected(invalid_package(std::move(message)));
}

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

// Validates the tiles; on success, `physical_tiles` holds their numbers, ascending.
PackageResult<void> validate_tiles(const TileLayouts& tiles, SegmentChecks checks,
                                   std::vector<std::uint32_t>& physical_tiles) {
  const std::size_t count = tiles.count();
  physical_tiles.clear();
  physical_tiles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) physical_tiles.push_back(tiles.physical_tile(i));
  // The first tile, in package order, whose number an earlier tile has: the
  // point where an in-order scan would first see a duplicate. Tiles written
  // in increasing order (as the tools write them) have none.
  std::size_t first_duplicate = count;
  if (std::adjacent_find(physical_tiles.begin(), physical_tiles.end(), std::greater_equal<>()) !=
      physical_tiles.end()) {
    std::vector<std::pair<std::uint32_t, std::size_t>> numbered;
    numbered.reserve(count);
    for (std::size_t i = 0; i < count; ++i) numbered.emplace_back(physical_tiles[i], i);
    std::sort(numbered.begin(), numbered.end());
    for (std::size_t k = 1; k < numbered.size(); ++k)
      if (numbered[k].first == numbered[k - 1].first)
        first_duplicate = std::min(first_duplicate, numbered[k].second);
  }

  std::vector<SegmentExtent> extents;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == first_duplicate) return invalid(fmt::format("duplicate physical tile {}", physical_tiles[i]));
    if (checks == SegmentChecks::Deferred) continue;
    tiles.segments(i, extents);
    ZEQ_TRY(validate_tile_segments(physical_tiles[i], extents));
  }
  if (!std::is_sorted(physical_tiles.begin(), physical_tiles.end()))
    std::sort(physical_tiles.begin(), physical_tiles.end());
  return {};
}

// The model's own tiles.
class ModelTiles final : public TileLayouts {
 public:
  explicit ModelTiles(std::span<const TileImage> tiles) : tiles_(tiles) {}
  std::size_t count() const override { return tiles_.size(); }
  std::uint32_t physical_tile(std::size_t index) const override { return tiles_[index].physical_tile; }
  void segments(std::size_t index, std::vector<SegmentExtent>& extents) const override {
    extents.clear();
    for (const auto& segment : tiles_[index].segments)
      extents.push_back({segment.address, segment.memory_size, segment.data.size()});
  }

 private:
  std::span<const TileImage> tiles_;
};

PackageResult<void> validate_slices(const Binding& binding, std::span<const std::uint32_t> physical_tiles) {
  for (const auto& slice : binding.slices) {
    if (slice.size > UINT32_MAX) return invalid(fmt::format("binding {} slice is too large", binding.name));
    std::uint32_t end;
    if (__builtin_add_overflow(slice.tile_address, static_cast<std::uint32_t>(slice.size), &end))
      return invalid("binding address overflow");
    if (!std::binary_search(physical_tiles.begin(), physical_tiles.end(), slice.tile) ||
        slice.tile_address < TILE_MEMORY_BASE ||
        end > TILE_MEMORY_END)
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
  }
  return {};
}

PackageResult<void> validate_bindings(const Application& application,
                                      std::span<const std::uint32_t> physical_tiles) {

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
  const bool attach_known = std::ranges::all_of(
      exchange.attach_order, [&](std::uint32_t index) { return pages.contains(index); });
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
                                             std::span<const std::uint32_t> ends,
                                             std::size_t slice_count) {
  // No boundaries: the call moves all its slices as one unbatched transfer.
  if (ends.empty()) return {};
  std::uint32_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > slice_count)
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, direction, end));
    previous = end;
  }
  if (previous != slice_count)
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction,
                               previous, slice_count));
  return {};
}

PackageResult<void> Application::validate() const { return validate_with_tiles(*this, ModelTiles(tiles)); }

PackageResult<void> validate_tile_segments(std::uint32_t physical_tile, std::span<SegmentExtent> segments) {
  for (const auto& segment : segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, segment.memory_size, &end))
      return invalid("segment address overflow");
    if (segment.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END || segment.data_size > segment.memory_size)
      return invalid(fmt::format("invalid segment on tile {}", physical_tile));
  }
  // An empty segment occupies no memory, so it cannot collide with anything.
  // After sorting the others by (address, end), any overlap shows up between
  // neighbours. No end overflows: checked above.
  const auto occupied = std::partition(segments.begin(), segments.end(),
                                       [](const SegmentExtent& segment) { return segment.memory_size != 0; });
  auto end_of = [](const SegmentExtent& segment) { return segment.address + segment.memory_size; };
  std::sort(segments.begin(), occupied, [&](const SegmentExtent& a, const SegmentExtent& b) {
    return std::pair(a.address, end_of(a)) < std::pair(b.address, end_of(b));
  });
  for (auto second = segments.begin() + (occupied == segments.begin() ? 0 : 1); second < occupied; ++second) {
    const SegmentExtent& first = *(second - 1);
    if (end_of(first) > second->address)
      return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                 physical_tile, first.address, end_of(first), second->address, end_of(*second)));
  }
  return {};
}

PackageResult<void> validate_with_tiles(const Application& application, const TileLayouts& tiles,
                                        SegmentChecks checks) {
  if (tiles.count() == 0) return invalid("application has no tiles");
  ZEQ_TRY(validate_device_config_writes(application.device_config_writes));
  std::vector<std::uint32_t> physical_tiles;
  ZEQ_TRY(validate_tiles(tiles, checks, physical_tiles));
  ZEQ_TRY(validate_bindings(application, physical_tiles));
  return validate_host_exchange(application.host_exchange);
}

}  // namespace zeq::package
