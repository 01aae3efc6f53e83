// Shared text forms of zeq-pkg.
#include "zeq-pkg/describe.hpp"

#include <fmt/format.h>

#include "device/zeq21.hpp"

namespace zeq::pkg {

std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_ranges(std::span<const std::uint32_t> tiles) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (std::uint32_t tile : tiles) {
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

std::string tiles_label(std::span<const std::uint32_t> tiles) {
  return (tiles.size() == 1 ? "tile " : "tiles ") + format_tiles(tiles);
}

std::string format_flags(std::uint32_t flags) {
  std::string out;
  out += flags & zeq21::SEGMENT_READABLE ? 'r' : '-';
  out += flags & zeq21::SEGMENT_WRITABLE ? 'w' : '-';
  out += flags & zeq21::SEGMENT_EXECUTABLE ? 'x' : '-';
  constexpr std::uint32_t KNOWN =
      zeq21::SEGMENT_READABLE | zeq21::SEGMENT_WRITABLE | zeq21::SEGMENT_EXECUTABLE;
  if (flags & ~KNOWN) out += fmt::format(" (0x{:x})", flags);
  return out;
}

std::string format_shape(std::span<const std::uint32_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::string format_list(std::span<const std::uint32_t> values) {
  return values.empty() ? "none" : fmt::format("{}", fmt::join(values, ", "));
}

std::string format_slice(const package::RegionSlice& slice) {
  // Validation keeps a slice inside the tile memory window, so the end cannot
  // overflow in a package that was read; the check keeps the form honest anyway.
  std::uint64_t end;
  const std::string range = __builtin_add_overflow(std::uint64_t{slice.tile_address}, slice.size, &end)
                                ? fmt::format("0x{:x} and beyond", slice.tile_address)
                                : fmt::format("0x{:x}-0x{:x}", slice.tile_address, end);
  return fmt::format("tile {}: {} ({}), file offset 0x{:x}", slice.tile, range, count_bytes(slice.size),
                     slice.file_offset);
}

std::string format_slice(const package::HostSlice& slice) {
  return fmt::format("page {} + 0x{:x} ({}), file offset 0x{:x}", slice.page, slice.page_offset,
                     count_bytes(slice.size), slice.file_offset);
}

std::string count_bytes(std::uint64_t count) {
  return fmt::format("{} {}", count, count == 1 ? "byte" : "bytes");
}

}  // namespace zeq::pkg
