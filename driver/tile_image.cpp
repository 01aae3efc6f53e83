// Each tile gets its own copy of the linked runtime with five setzi immediates
// patched: its worker sync context base and PRNG seed base differ per tile, the
// worker base, program address and completion address are shared.
#include "driver/tile_image.hpp"

#include <fmt/format.h>

#include "codegen/encoder.hpp"
#include "driver/layout.hpp"

namespace zeq::driver {
namespace {

constexpr std::uint32_t SETZI_IMMEDIATE_MASK = 0xFFFFF;

std::unexpected<Error> fail(std::string message) {
  return std::unexpected(make_error(std::move(message)));
}

void append_word(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

Result<std::vector<std::uint8_t>> entry_stub(std::uint32_t entry) {
  auto load = codegen::encode_setzi_m(0, entry);
  if (!load) return fail(load.error().display());
  auto branch = codegen::encode_br_m(0);
  if (!branch) return fail(branch.error().display());
  std::vector<std::uint8_t> stub;
  append_word(stub, *load);
  append_word(stub, *branch);
  return stub;
}

}  // namespace

Result<std::uint32_t> symbol(const linker::LinkedImage& linked, std::string_view name) {
  auto it = linked.symbols.find(std::string(name));
  if (it == linked.symbols.end()) return fail(fmt::format("linked runtime has no {} symbol", name));
  return it->second;
}

Result<void> patch_setzi(std::span<std::uint8_t> bytes, const linker::LinkedImage& linked,
                         std::string_view patch_symbol, std::uint32_t immediate) {
  auto address = symbol(linked, patch_symbol);
  if (!address) return std::unexpected(address.error());

  const linker::LinkedSegment* home = nullptr;
  for (const auto& segment : linked.segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, static_cast<std::uint32_t>(segment.size), &end))
      continue;
    if (segment.address <= *address && *address < end) {
      home = &segment;
      break;
    }
  }
  if (!home) return fail(fmt::format("symbol {} is outside the linked image", patch_symbol));

  std::size_t site;
  if (__builtin_add_overflow(home->offset, std::size_t{*address - home->address}, &site) ||
      site > bytes.size() || bytes.size() - site < 4)
    return fail(fmt::format("patch site {} is truncated", patch_symbol));
  if (immediate > SETZI_IMMEDIATE_MASK)
    return fail(fmt::format("value 0x{:x} does not fit setzi at {}", immediate, patch_symbol));

  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= std::uint32_t{bytes[site + i]} << (8 * i);
  word = (word & ~SETZI_IMMEDIATE_MASK) | immediate;
  for (int i = 0; i < 4; ++i) bytes[site + i] = static_cast<std::uint8_t>(word >> (8 * i));
  return {};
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
  std::uint32_t sum;
  if (__builtin_add_overflow(value, alignment - 1, &sum)) return fail("address alignment overflow");
  return sum & ~(alignment - 1);
}

Result<package::TileImage> build_tile(std::uint32_t physical_tile, const linker::LinkedImage& linked,
                                      std::uint32_t code_address,
                                      std::span<const std::uint8_t> generated) {
  std::vector<std::uint8_t> bytes = linked.bytes;

  std::uint32_t sync_base;
  if (__builtin_mul_overflow(physical_tile, 8u, &sync_base)) return fail("tile index overflow");
  std::uint32_t seed_base;
  std::uint32_t next_tile;
  const bool seed_overflow = __builtin_add_overflow(physical_tile, 1u, &next_tile) ||
                             __builtin_mul_overflow(next_tile, 8u, &seed_base);

  if (auto r = patch_setzi(bytes, linked, WORKER_SYNC_CONTEXT_BASE_SYMBOL, sync_base); !r) return std::unexpected(r.error());
  if (auto r = patch_setzi(bytes, linked, WORKER_BASE_SYMBOL, WORKER_BASE); !r) return std::unexpected(r.error());
  if (seed_overflow) return fail("PRNG seed overflow");
  if (auto r = patch_setzi(bytes, linked, PRNG_SEED_BASE_SYMBOL, seed_base); !r) return std::unexpected(r.error());
  if (auto r = patch_setzi(bytes, linked, PROGRAM_ADDRESS_SYMBOL, code_address); !r) return std::unexpected(r.error());
  if (auto r = patch_setzi(bytes, linked, COMPLETION_ADDRESS_SYMBOL, COMPLETION_ADDRESS); !r) return std::unexpected(r.error());

  auto stub = entry_stub(linked.entry);
  if (!stub) return std::unexpected(stub.error());

  package::TileImage tile;
  tile.physical_tile = physical_tile;
  tile.entry_point = ENTRY_ADDRESS;
  tile.command_address = 0;
  tile.diagnostic_address = COMPLETION_ADDRESS;
  tile.segments.reserve(linked.segments.size() + 3);
  tile.segments.push_back({ENTRY_ADDRESS, 8, std::move(*stub), CODE_SEGMENT_FLAGS});
  for (const auto& segment : linked.segments) {
    if (segment.offset > bytes.size() || bytes.size() - segment.offset < segment.size)
      return fail("linked segment lies outside the linked image");
    auto first = bytes.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    tile.segments.push_back({segment.address, static_cast<std::uint32_t>(segment.size),
                             std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(segment.size)),
                             CODE_SEGMENT_FLAGS});
  }
  tile.segments.push_back({code_address, static_cast<std::uint32_t>(generated.size()),
                           std::vector<std::uint8_t>(generated.begin(), generated.end()),
                           CODE_SEGMENT_FLAGS});
  tile.segments.push_back({COMPLETION_ADDRESS, COMPLETION_AREA_SIZE, std::vector<std::uint8_t>(4, 0),
                           DATA_SEGMENT_FLAGS});
  return tile;
}

}  // namespace zeq::driver
