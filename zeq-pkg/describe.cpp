// Shared text forms of zeq-pkg.
#include "zeq-pkg/describe.hpp"

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"

namespace zeq::pkg {

// Builds inclusive (first, last) runs in one pass, comparing each tile only with the end of the
// latest run: 1, 2, 3, 7 gives (1, 3), (7, 7). Nothing is sorted or merged here, so 3, 2 or a
// repeated 2, 2 stays two runs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_ranges(std::span<const std::uint32_t> tiles) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::uint32_t tile : tiles) {
    // Without the UINT32_MAX test, second + 1 would wrap to 0 and a following tile 0 would join
    // that run.
    if (!ranges.empty() && ranges.back().second != UINT32_MAX && ranges.back().second + 1 == tile)
      ranges.back().second = tile;
    else
      ranges.emplace_back(tile, tile);
  }
  return ranges;
}

std::string format_tiles(std::span<const std::uint32_t> tiles) {
  std::string out;
  for (const auto& [first, last] : tile_ranges(tiles)) {
    if (!out.empty()) out += ", ";
    out += first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
  }
  return out;
}

// An empty list takes the plural and leaves nothing after "tiles ".
std::string tiles_label(std::span<const std::uint32_t> tiles) {
  return (tiles.size() == 1 ? "tile " : "tiles ") + format_tiles(tiles);
}

std::string format_flags(std::uint32_t flags) {
  std::string out;
  out += flags & zeq21::SEGMENT_READABLE ? 'r' : '-';
  out += flags & zeq21::SEGMENT_WRITABLE ? 'w' : '-';
  out += flags & zeq21::SEGMENT_EXECUTABLE ? 'x' : '-';
  constexpr std::uint32_t KNOWN = zeq21::SEGMENT_READABLE | zeq21::SEGMENT_WRITABLE | zeq21::SEGMENT_EXECUTABLE;
  // With an unknown bit set, the whole value is printed, known bits included.
  if (flags & ~KNOWN) out += fmt::format(" (0x{:x})", flags);
  return out;
}

// The end is exclusive and must itself fit in 32 bits: 0xfffffff0 with size 0x10 gives nullopt,
// although its last byte is at 0xffffffff.
std::optional<std::uint32_t> end_address(std::uint32_t address, std::uint64_t size) {
  std::uint32_t end;
  // The size is tested before the cast, which would otherwise cut 0x100000004 down to 4 and give a
  // plausible but wrong end.
  if (size > UINT32_MAX || __builtin_add_overflow(address, static_cast<std::uint32_t>(size), &end)) return std::nullopt;
  return end;
}

// The second address is the exclusive end, so a size of 0 prints the same address twice.
std::string format_range(std::uint32_t address, std::uint64_t size) {
  const auto end = end_address(address, size);
  return end ? fmt::format("{}-{}", format_address(address), format_address(*end))
             : format_address(address) + " and beyond";
}

std::string format_shape(std::span<const std::uint32_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::string format_list(std::span<const std::uint32_t> values) {
  return values.empty() ? "none" : fmt::format("{}", fmt::join(values, ", "));
}

std::string format_slice(const package::RegionSlice& slice) {
  // Validation keeps a slice inside the tile memory window, so its end fits
  // in a package that was read; format_range keeps the form honest anyway.
  return fmt::format("tile {}: {} ({}), file offset 0x{:x}", slice.tile, format_range(slice.tile_address, slice.size),
                     count_bytes(slice.size), slice.file_offset);
}

std::string format_slice(const package::HostSlice& slice) {
  return fmt::format("page {} + 0x{:x} ({}), file offset 0x{:x}", slice.page, slice.page_offset,
                     count_bytes(slice.size), slice.file_offset);
}

std::string count_bytes(std::uint64_t count) { return fmt::format("{} {}", count, count == 1 ? "byte" : "bytes"); }

}  // namespace zeq::pkg
