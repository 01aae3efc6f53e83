// Tile image assembly: one patched copy of the linked runtime per tile, wrapped
// into the tile's package segments, plus the helpers that place the generated
// code after the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "linker/link.hpp"
#include "package/application.hpp"
#include "support/error.hpp"

namespace zeq::driver {

template <typename T>
using Result = std::expected<T, Error>;

// The tile's image: entry stub, the linked segments from the tile's own
// patched copy of the linked bytes, the generated code (the same bytes on
// every tile, so shared), the completion area.
Result<package::TileImage> build_tile(std::uint32_t physical_tile, const linker::LinkedImage& linked,
                                      std::uint32_t code_address, const SharedBytes& generated);

// Replaces bits 19..0 of the word at `patch_symbol` in `bytes` (the tile's
// copy of the linked bytes); the bytes stay unchanged on error.
Result<void> patch_setzi(std::span<std::uint8_t> bytes, const linker::LinkedImage& linked,
                         const std::string& patch_symbol, std::uint32_t immediate);

// Highest end address over the linked segments.
Result<std::uint32_t> linked_end(const linker::LinkedImage& linked);

// Smallest multiple of a power-of-two `alignment` at or above `value`.
Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment);

Result<std::uint32_t> symbol(const linker::LinkedImage& linked, std::string_view name);

}  // namespace zeq::driver
