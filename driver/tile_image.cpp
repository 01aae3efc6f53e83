// Each tile gets its own copy of the linked runtime with the setzi immediates
// of the five patch sites patched, in the order of PATCH_SITES.
#include "driver/tile_image.hpp"

#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/checked.hpp"
#include "support/expected.hpp"

namespace zeq::driver {
namespace {

constexpr std::uint32_t SETZI_IMMEDIATE_MASK = 0xFFFFF;
constexpr std::uint32_t ENTRY_STUB_SIZE = 8;

std::unexpected<Error> fail(std::string message) { return std::unexpected(make_error(std::move(message))); }

// setzi m0 with the runtime's entry, then br m0. An encoder error passes up
// as it is.
Result<void> write_entry_stub(std::span<std::uint8_t, ENTRY_STUB_SIZE> stub, std::uint32_t entry) {
  ZEQ_TRY_ASSIGN(const std::uint32_t load, lift(codegen::encode_setzi_m(0, entry)));
  ZEQ_TRY_ASSIGN(const std::uint32_t branch, lift(codegen::encode_br_m(0)));
  store_le32(&stub[0], load);
  store_le32(&stub[4], branch);
  return {};
}

// The symbol map's find takes its key type: a name that is a std::string
// already costs no allocation to look up.
Result<std::uint32_t> find_symbol(const linker::LinkedImage& linked, const std::string& name) {
  auto it = linked.symbols.find(name);
  if (it == linked.symbols.end()) return fail(fmt::format("linked runtime has no {} symbol", name));
  return it->second;
}

// The patch-site names as keys of the symbol map, made once: build_tile looks
// up all five for every tile.
const std::vector<std::string> PATCH_KEYS = [] {
  std::vector<std::string> keys;
  for (const PatchSite& site : PATCH_SITES) keys.emplace_back(site.symbol);
  return keys;
}();

}  // namespace

Result<std::uint32_t> patch_value(PatchValue value, std::uint32_t physical_tile, std::uint32_t code_address) {
  std::uint32_t result = 0;
  switch (value) {
    case PatchValue::SyncContextBase:
      if (__builtin_mul_overflow(physical_tile, 8u, &result)) return fail("tile index overflow");
      return result;
    case PatchValue::WorkerBase:
      return zeq21::WORKER_BASE;
    case PatchValue::PrngSeedBase: {
      std::uint32_t next_tile = 0;
      if (__builtin_add_overflow(physical_tile, 1u, &next_tile) || __builtin_mul_overflow(next_tile, 8u, &result))
        return fail("PRNG seed overflow");
      return result;
    }
    case PatchValue::ProgramAddress:
      return code_address;
    case PatchValue::CompletionAddress:
      return zeq21::COMPLETION_ADDRESS;
  }
  return fail("unknown patch site");
}

Result<std::uint32_t> symbol(const linker::LinkedImage& linked, std::string_view name) {
  return find_symbol(linked, std::string(name));
}

Result<void> patch_setzi(std::span<std::uint8_t> bytes, const linker::LinkedImage& linked,
                         const std::string& patch_symbol, std::uint32_t immediate) {
  ZEQ_TRY_ASSIGN(const std::uint32_t address, find_symbol(linked, patch_symbol));

  const linker::LinkedSegment* home = nullptr;
  for (const auto& segment : linked.segments) {
    std::uint32_t end;
    if (__builtin_add_overflow(segment.address, static_cast<std::uint32_t>(segment.size), &end)) continue;
    if (segment.address <= address && address < end) {
      home = &segment;
      break;
    }
  }
  if (!home) return fail(fmt::format("symbol {} is outside the linked image", patch_symbol));

  // The bound is the whole image, not the segment: a site in the last bytes
  // of a segment is patched across its end when the image has the bytes.
  std::size_t offset;
  if (__builtin_add_overflow(home->offset, std::size_t{address - home->address}, &offset) || offset > bytes.size() ||
      bytes.size() - offset < 4)
    return fail(fmt::format("patch site {} is truncated", patch_symbol));
  if (immediate > SETZI_IMMEDIATE_MASK)
    return fail(fmt::format("value 0x{:x} does not fit setzi at {}", immediate, patch_symbol));

  const std::uint32_t word = load_le32(&bytes[offset]);
  store_le32(&bytes[offset], (word & ~SETZI_IMMEDIATE_MASK) | immediate);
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
  const std::optional<std::uint32_t> aligned = checked_align_up(value, alignment);
  if (!aligned) return fail("address alignment overflow");
  return *aligned;
}

Result<package::TileImage> build_tile(std::uint32_t physical_tile, const linker::LinkedImage& linked,
                                      std::uint32_t code_address, std::span<const std::uint8_t> generated) {
  // The tile's own bytes in one piece: the entry stub, then its copy of the
  // linked bytes, which the patches change.
  std::vector<std::uint8_t> bytes(ENTRY_STUB_SIZE);
  bytes.insert(bytes.end(), linked.bytes.begin(), linked.bytes.end());
  const std::span<std::uint8_t> runtime = std::span(bytes).subspan(ENTRY_STUB_SIZE);

  for (std::size_t i = 0; i < std::size(PATCH_SITES); ++i) {
    ZEQ_TRY_ASSIGN(const std::uint32_t value, patch_value(PATCH_SITES[i].value, physical_tile, code_address));
    ZEQ_TRY(patch_setzi(runtime, linked, PATCH_KEYS[i], value));
  }
  // The stub after the patches: a patch that fails is the error to report.
  ZEQ_TRY(write_entry_stub(std::span(bytes).first<ENTRY_STUB_SIZE>(), linked.entry));

  package::TileImage tile;
  tile.physical_tile = physical_tile;
  tile.entry_point = zeq21::ENTRY_ADDRESS;
  tile.command_address = 0;
  tile.diagnostic_address = zeq21::COMPLETION_ADDRESS;
  tile.segments.reserve(linked.segments.size() + 3);
  // Every segment owns its bytes: the stub and the linked segments are taken
  // from the tile's patched copy.
  auto piece = [&bytes](std::size_t offset, std::size_t size) {
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
  };
  tile.segments.push_back(
      {zeq21::ENTRY_ADDRESS, ENTRY_STUB_SIZE, piece(0, ENTRY_STUB_SIZE), zeq21::CODE_SEGMENT_FLAGS});
  for (const auto& segment : linked.segments) {
    // The linker keeps its segments inside its bytes; a hand-made image may not.
    if (segment.offset > runtime.size() || runtime.size() - segment.offset < segment.size)
      return fail("linked segment lies outside the linked image");
    tile.segments.push_back({segment.address, static_cast<std::uint32_t>(segment.size),
                             piece(ENTRY_STUB_SIZE + segment.offset, segment.size), zeq21::CODE_SEGMENT_FLAGS});
  }
  tile.segments.push_back({code_address,
                           static_cast<std::uint32_t>(generated.size()),
                           {generated.begin(), generated.end()},
                           zeq21::CODE_SEGMENT_FLAGS});
  // The completion word starts at zero.
  tile.segments.push_back(
      {zeq21::COMPLETION_ADDRESS, zeq21::COMPLETION_AREA_SIZE, {0, 0, 0, 0}, zeq21::DATA_SEGMENT_FLAGS});
  return tile;
}

}  // namespace zeq::driver
