// Each tile gets its own copy of the linked runtime with five setzi immediates
// patched: its worker sync context base and PRNG seed base differ per tile, the
// worker base, program address and completion address are shared.
#include "driver/tile_image.hpp"

#include <fmt/format.h>

#include "codegen/encoder.hpp"
#include "driver/layout.hpp"
#include "support/bytes.hpp"
#include "support/checked.hpp"
#include "support/expected.hpp"

namespace zeq::driver {
namespace {

constexpr std::uint32_t SETZI_IMMEDIATE_MASK = 0xFFFFF;

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(make_error(std::move(message)));
}

Result<std::vector<std::uint8_t>> entry_stub(std::uint32_t entry) {
  auto load = codegen::encode_setzi_m(0, entry);
  if (!load) return fail(load.error().display());
  auto branch = codegen::encode_br_m(0);
  if (!branch) return fail(branch.error().display());
  std::vector<std::uint8_t> stub;
  stub.reserve(8);
  append_le32(stub, *load);
  append_le32(stub, *branch);
  return stub;
}

}  // namespace

Result<std::uint32_t> symbol(const linker::LinkedImage& linked, std::string_view name) {
  auto it = linked.symbols.find(std::string(name));
  if (it == linked.symbols.end()) return fail(fmt::format("linked runtime has no {} symbol", name));
  return it->second;
}

Result<PatchSite> find_patch_site(std::size_t image_size, const linker::LinkedImage& linked,
                                  std::string_view patch_symbol) {
  ZEQ_TRY_ASSIGN(const std::uint32_t address, symbol(linked, patch_symbol));

  const linker::LinkedSegment* home = nullptr;
  for (const auto& segment : linked.segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, static_cast<std::uint32_t>(segment.size), &end))
      continue;
    if (segment.address <= address && address < end) {
      home = &segment;
      break;
    }
  }
  if (!home) return fail(fmt::format("symbol {} is outside the linked image", patch_symbol));

  std::size_t offset;
  if (__builtin_add_overflow(home->offset, std::size_t{address - home->address}, &offset) ||
      offset > image_size || image_size - offset < 4)
    return fail(fmt::format("patch site {} is truncated", patch_symbol));
  return PatchSite{patch_symbol, offset};
}

Result<void> patch_setzi_at(std::span<std::uint8_t> bytes, const PatchSite& site, std::uint32_t immediate) {
  if (immediate > SETZI_IMMEDIATE_MASK)
    return fail(fmt::format("value 0x{:x} does not fit setzi at {}", immediate, site.symbol));
  const std::uint32_t word = load_le32(&bytes[site.offset]);
  store_le32(&bytes[site.offset], (word & ~SETZI_IMMEDIATE_MASK) | immediate);
  return {};
}

Result<void> patch_setzi(std::span<std::uint8_t> bytes, const linker::LinkedImage& linked,
                         std::string_view patch_symbol, std::uint32_t immediate) {
  ZEQ_TRY_ASSIGN(const PatchSite site, find_patch_site(bytes.size(), linked, patch_symbol));
  return patch_setzi_at(bytes, site, immediate);
}

Result<std::uint32_t> linked_end(const linker::LinkedImage& linked) {
  if (linked.segments.empty()) return fail("linked runtime has no valid segments");
  std::uint32_t highest = 0;
  for (const auto& segment : linked.segments) {
    std::uint32_t end;
    if (segment.size > UINT32_MAX ||
        __builtin_add_overflow(segment.address, static_cast<std::uint32_t>(segment.size), &end))
      return fail("linked runtime has no valid segments");
    highest = std::max(highest, end);
  }
  return highest;
}

Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  const std::optional<std::uint32_t> aligned = checked_align_up(value, alignment);
  if (!aligned) return fail("address alignment overflow");
  return *aligned;
}

Result<TileTemplate> make_tile_template(const linker::LinkedImage& linked, std::uint32_t code_address,
                                        std::span<const std::uint8_t> generated) {
  TileTemplate shared{&linked, {}, {}, {}, code_address, generated, {}};
  // Resolved, and the shared values checked, in the order build_tile patches
  // them, so the first failure is the one a single tile would report first.
  const std::size_t size = linked.bytes.size();
  ZEQ_TRY_ASSIGN(shared.worker_sync_context_base, find_patch_site(size, linked, zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL));
  std::vector<std::uint8_t> bytes = linked.bytes;
  ZEQ_TRY_ASSIGN(const PatchSite worker_base, find_patch_site(size, linked, zeq21::WORKER_BASE_SYMBOL));
  ZEQ_TRY(patch_setzi_at(bytes, worker_base, WORKER_BASE));
  ZEQ_TRY_ASSIGN(shared.prng_seed_base, find_patch_site(size, linked, zeq21::PRNG_SEED_BASE_SYMBOL));
  ZEQ_TRY_ASSIGN(const PatchSite program, find_patch_site(size, linked, zeq21::PROGRAM_ADDRESS_SYMBOL));
  ZEQ_TRY(patch_setzi_at(bytes, program, code_address));
  ZEQ_TRY_ASSIGN(const PatchSite completion, find_patch_site(size, linked, zeq21::COMPLETION_ADDRESS_SYMBOL));
  ZEQ_TRY(patch_setzi_at(bytes, completion, COMPLETION_ADDRESS));
  ZEQ_TRY_ASSIGN(shared.entry_stub, entry_stub(linked.entry));
  for (const auto& segment : linked.segments)
    if (segment.offset > size || size - segment.offset < segment.size)
      return fail("linked segment lies outside the linked image");
  shared.patched = std::move(bytes);
  return shared;
}

Result<package::TileImage> build_tile(std::uint32_t physical_tile, const TileTemplate& shared) {
  std::vector<std::uint8_t> bytes = shared.patched;
  std::uint32_t sync_base;
  if (__builtin_mul_overflow(physical_tile, 8u, &sync_base)) return fail("tile index overflow");
  ZEQ_TRY(patch_setzi_at(bytes, shared.worker_sync_context_base, sync_base));
  std::uint32_t seed_base;
  std::uint32_t next_tile;
  if (__builtin_add_overflow(physical_tile, 1u, &next_tile) || __builtin_mul_overflow(next_tile, 8u, &seed_base))
    return fail("PRNG seed overflow");
  ZEQ_TRY(patch_setzi_at(bytes, shared.prng_seed_base, seed_base));

  package::TileImage tile;
  tile.physical_tile = physical_tile;
  tile.entry_point = ENTRY_ADDRESS;
  tile.command_address = 0;
  tile.diagnostic_address = COMPLETION_ADDRESS;
  tile.segments.reserve(shared.linked->segments.size() + 3);
  tile.segments.push_back({ENTRY_ADDRESS, 8, shared.entry_stub, zeq21::CODE_SEGMENT_FLAGS});
  for (const auto& segment : shared.linked->segments) {
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    tile.segments.push_back({segment.address, static_cast<std::uint32_t>(segment.size),
                             std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(segment.size)),
                             zeq21::CODE_SEGMENT_FLAGS});
  }
  tile.segments.push_back({shared.code_address, static_cast<std::uint32_t>(shared.generated.size()),
                           std::vector<std::uint8_t>(shared.generated.begin(), shared.generated.end()),
                           zeq21::CODE_SEGMENT_FLAGS});
  tile.segments.push_back({COMPLETION_ADDRESS, COMPLETION_AREA_SIZE, std::vector<std::uint8_t>(4, 0),
                           zeq21::DATA_SEGMENT_FLAGS});
  return tile;
}

Result<package::TileImage> build_tile(std::uint32_t physical_tile, const linker::LinkedImage& linked,
                                      std::uint32_t code_address,
                                      std::span<const std::uint8_t> generated) {
  ZEQ_TRY_ASSIGN(const TileTemplate shared, make_tile_template(linked, code_address, generated));
  return build_tile(physical_tile, shared);
}

}  // namespace zeq::driver
