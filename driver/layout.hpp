// What the driver fixes beyond the processor's own layout (device/zeq21.hpp):
// the tile-count rule, the names it hands to the other stages and the names
// in the package it writes.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeq::driver {

// The tile count must be a nonzero multiple of TILE_MULTIPLE, at most MAX_TILES.
inline constexpr std::uint32_t TILE_MULTIPLE = 64;
inline constexpr std::uint32_t MAX_TILES = 1472;

inline constexpr std::string_view KERNEL_NAME = "static_runtime";
inline constexpr std::string_view BUILD_DIRECTORY_NAME = "zeq-stack-trivial-package";

inline constexpr std::string_view OUTPUT_BINDING_NAME = "completion";
inline constexpr std::string_view OUTPUT_BINDING_DTYPE = "u32";
inline constexpr std::string_view ENTRY_POINT_NAME = "run";

}  // namespace zeq::driver
