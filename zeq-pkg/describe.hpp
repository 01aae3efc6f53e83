// The text forms that zeq-pkg's commands share: tile sets as ranges, segment
// flags, address ranges, slices and number lists. Tile addresses are written
// by format_address (support/bytes.hpp: "0x0004c010"), other offsets
// lower-case hexadecimal with "0x" and no leading zeros, sizes and counts
// decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "package/application.hpp"

namespace zeq::pkg {

// Runs of consecutive numbers in an ascending list: {0, 1, 2, 5} -> {0-2, 5-5}.
std::vector<std::pair<std::uint32_t, std::uint32_t>> tile_ranges(std::span<const std::uint32_t> tiles);

// "0-2, 5" for {0, 1, 2, 5}; the list must be ascending.
std::string format_tiles(std::span<const std::uint32_t> tiles);

// "tile 5" or "tiles 0-2, 5", as the head of a line about those tiles.
std::string tiles_label(std::span<const std::uint32_t> tiles);

// Read, write and execute bits as "rwx" letters ("r-x" for 5); bits beyond
// them follow in hexadecimal: "r-x (0x80000005)".
std::string format_flags(std::uint32_t flags);

// The exclusive end of [address, address + size), or nullopt when it lies
// past the 32-bit address space (a model that was not validated).
std::optional<std::uint32_t> end_address(std::uint32_t address, std::uint64_t size);

// "0x0004c000-0x0004c100" for [address, address + size); "0xffffff00 and
// beyond" when the end lies past the 32-bit address space.
std::string format_range(std::uint32_t address, std::uint64_t size);

// "[2, 3, 4]"
std::string format_shape(std::span<const std::uint32_t> shape);

// "1, 3"; "none" for an empty list.
std::string format_list(std::span<const std::uint32_t> values);

// "tile 0: 0x00058000-0x00058004 (4 bytes), file offset 0x0"
std::string format_slice(const package::RegionSlice& slice);

// "page 5 + 0x10 (16 bytes), file offset 0x2"
std::string format_slice(const package::HostSlice& slice);

// "1 byte" or "20 bytes"
std::string count_bytes(std::uint64_t count);

}  // namespace zeq::pkg
