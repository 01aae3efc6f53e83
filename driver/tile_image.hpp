// Tile image assembly: one patched copy of the linked runtime per tile, wrapped
// into the tile's package segments, plus the helpers that place the generated
// code after the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "linker/link.hpp"
#include "package/application.hpp"
#include "support/error.hpp"

namespace zeq::driver {

template <typename T>
using Result = std::expected<T, Error>;

// A setzi word of the linked runtime that build_tile patches: the symbol
// naming it and its offset in the linked bytes.
struct PatchSite {
  std::string_view symbol;
  std::size_t offset = 0;
};

// What every tile image shares, worked out once for all tiles: the linked
// runtime with its three shared patch sites patched, the sites of the two
// per-tile values, the generated program and the entry stub.
struct TileTemplate {
  const linker::LinkedImage* linked = nullptr;
  std::vector<std::uint8_t> patched;
  PatchSite worker_sync_context_base;
  PatchSite prng_seed_base;
  std::uint32_t code_address = 0;
  std::span<const std::uint8_t> generated;  // borrowed
  std::vector<std::uint8_t> entry_stub;
};

Result<TileTemplate> make_tile_template(const linker::LinkedImage& linked, std::uint32_t code_address,
                                        std::span<const std::uint8_t> generated);

// One tile's image from the shared template.
Result<package::TileImage> build_tile(std::uint32_t physical_tile, const TileTemplate& shared);

// One tile's image, the template made for it alone.
Result<package::TileImage> build_tile(std::uint32_t physical_tile, const linker::LinkedImage& linked,
                                      std::uint32_t code_address,
                                      std::span<const std::uint8_t> generated);

// Replaces bits 19..0 of the word at `patch_symbol` in `bytes`; the bytes stay
// unchanged on error.
Result<void> patch_setzi(std::span<std::uint8_t> bytes, const linker::LinkedImage& linked,
                         std::string_view patch_symbol, std::uint32_t immediate);

// The patch site at `patch_symbol`, which must lie in a linked segment with
// a whole word inside the `image_size` linked bytes.
Result<PatchSite> find_patch_site(std::size_t image_size, const linker::LinkedImage& linked,
                                  std::string_view patch_symbol);

// Replaces bits 19..0 of the word at `site`; the bytes stay unchanged on error.
Result<void> patch_setzi_at(std::span<std::uint8_t> bytes, const PatchSite& site, std::uint32_t immediate);

// Highest end address over the linked segments.
Result<std::uint32_t> linked_end(const linker::LinkedImage& linked);

// Smallest multiple of a power-of-two `alignment` at or above `value`.
Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment);

Result<std::uint32_t> symbol(const linker::LinkedImage& linked, std::string_view name);

}  // namespace zeq::driver
