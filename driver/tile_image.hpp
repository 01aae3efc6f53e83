// Tile image assembly: one patched copy of the linked runtime per tile, wrapped
// into the tile's package segments, plus the helpers that place the generated
// code after the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"
#include "support/error.hpp"

namespace zeq::driver {

template <typename T>
using Result = std::expected<T, Error>;

// The five per-tile patch sites: setzi immediates of the runtime, patched in
// this order, so that a later patch wins where two sites share a word.
enum class PatchValue : std::uint8_t {
  SyncContextBase,    // tile * 8
  WorkerBase,         // WORKER_BASE
  PrngSeedBase,       // (tile + 1) * 8
  ProgramAddress,     // the generated code's address
  CompletionAddress,  // COMPLETION_ADDRESS
};

struct PatchSite {
  std::string_view symbol;
  PatchValue value;
};

inline constexpr PatchSite PATCH_SITES[] = {
    {zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL, PatchValue::SyncContextBase},
    {zeq21::WORKER_BASE_SYMBOL, PatchValue::WorkerBase},
    {zeq21::PRNG_SEED_BASE_SYMBOL, PatchValue::PrngSeedBase},
    {zeq21::PROGRAM_ADDRESS_SYMBOL, PatchValue::ProgramAddress},
    {zeq21::COMPLETION_ADDRESS_SYMBOL, PatchValue::CompletionAddress},
};

// The value tile `physical_tile` gets at a site.
Result<std::uint32_t> patch_value(PatchValue value, std::uint32_t physical_tile, std::uint32_t code_address);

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
