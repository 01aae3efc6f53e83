// Per-tile patching and the tile image's segments.
#include "driver/tile_image.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "testing/printers.hpp"

namespace zeq::driver {
namespace {

using namespace zeq21;

// Builds tiles from a small hand-made runtime and reads the patched words back. runtime() makes a
// linked image with a setzi word at each patch site; the BuildTile tests vary it, call build_tile
// and compare words, segments or the error. The remaining tests call the smaller helpers directly,
// so that a fault there can be told from one in the assembly. put_word and word_at use
// little-endian order, as patch_setzi does, and neither checks that four bytes are there.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) { return load_le32(&bytes[offset]); }

void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
  store_le32(&bytes[offset], word);
}

// A runtime of 0x40 bytes at 0x4C018 whose five patch sites hold setzi words of
// different registers, and whose entry is at 0x4C018.
linker::LinkedImage runtime() {
  linker::LinkedImage image;
  image.base = zeq21::IMAGE_BASE;
  image.entry = 0x4C018;
  image.bytes.assign(0x40, 0);
  // Address, offset in the bytes, size: one segment covers all 0x40 bytes, so a symbol at 0x4C020
  // has its word at offset 8.
  image.segments = {{0x4C018, 0, 0x40}};
  const std::pair<std::string_view, std::uint32_t> sites[] = {{WORKER_SYNC_CONTEXT_BASE_SYMBOL, 0x4C020},
                                                              {WORKER_BASE_SYMBOL, 0x4C024},
                                                              {PRNG_SEED_BASE_SYMBOL, 0x4C028},
                                                              {PROGRAM_ADDRESS_SYMBOL, 0x4C02C},
                                                              {COMPLETION_ADDRESS_SYMBOL, 0x4C030}};
  std::uint32_t reg = 1;
  for (auto [name, address] : sites) {
    image.symbols[std::string(name)] = address;
    // The register number sits from bit 20 up and runs from 1 to 5, so the first word is
    // 0x191ABCDE. The old immediate 0xABCDE is not zero, which exposes a patch that ors its value
    // in without clearing the field.
    put_word(image.bytes, address - 0x4C018, 0x19000000 | reg++ << 20 | 0xABCDE);
  }
  // build_tile takes the entry from image.entry, not from this symbol.
  image.symbols[std::string(ENTRY_SYMBOL)] = 0x4C018;
  image.symbols[std::string(COMPLETE_SYMBOL)] = 0x4C040;
  return image;
}

TEST(BuildTile, PerTileValues) {
  struct Case {
    std::uint32_t tile, sync_base, seed_base;
  };
  // Tile 1471 gets 1471 * 8 = 11768 and (1471 + 1) * 8 = 11776.
  const Case cases[] = {{0, 0, 8}, {1, 8, 16}, {1471, 11768, 11776}};
  // All three tiles are built from one image. A patch that leaked into it would not show in the
  // next tile's words, because each patch clears the old immediate first; the comparison after the
  // loop is what catches it.
  const auto linked = runtime();
  const std::vector<std::uint8_t> code = {0xF0, 0xC1, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43};
  for (const auto& c : cases) {
    // 0x4C058 is the runtime's end, 0x4C018 + 0x40, so the generated code follows it directly.
    auto tile = build_tile(c.tile, linked, 0x4C058, code);
    ASSERT_TRUE(tile) << tile.error().message();
    EXPECT_EQ(tile->physical_tile, c.tile);
    EXPECT_EQ(tile->entry_point, zeq21::ENTRY_ADDRESS);
    EXPECT_EQ(tile->command_address, 0u);
    EXPECT_EQ(tile->diagnostic_address, zeq21::COMPLETION_ADDRESS);
    // Stub, the one linked segment, generated code and completion area, in that order.
    ASSERT_EQ(tile->segments.size(), 4u);

    const auto& stub = tile->segments[0];
    EXPECT_EQ(stub.address, zeq21::ENTRY_ADDRESS);
    EXPECT_EQ(stub.memory_size, 8u);
    EXPECT_EQ(stub.flags, 5u);
    ASSERT_EQ(stub.data.size(), 8u);
    // setzi m0 with the entry 0x4C018, followed by br m0.
    EXPECT_EQ(word_at(stub.data, 0), 0x1904C018u);
    EXPECT_EQ(word_at(stub.data, 4), 0x43000000u);

    const auto& rt = tile->segments[1];
    EXPECT_EQ(rt.address, 0x4C018u);
    EXPECT_EQ(rt.memory_size, 0x40u);
    EXPECT_EQ(rt.flags, 5u);
    // The site 0x4C020 is at offset 0x4C020 - 0x4C018 = 8. Register 1 stays and the immediate is
    // replaced: tile 1471 has 11768 = 0x2DF8 and so the word 0x19102DF8.
    EXPECT_EQ(word_at(rt.data, 0x08), 0x19100000u | c.sync_base);
    EXPECT_EQ(word_at(rt.data, 0x0C), 0x192580E0u);
    EXPECT_EQ(word_at(rt.data, 0x10), 0x19300000u | c.seed_base);
    EXPECT_EQ(word_at(rt.data, 0x14), 0x1944C058u);
    EXPECT_EQ(word_at(rt.data, 0x18), 0x19558000u);

    const auto& generated = tile->segments[2];
    EXPECT_EQ(generated.address, 0x4C058u);
    EXPECT_EQ(generated.memory_size, 8u);
    EXPECT_EQ(generated.data, code);
    EXPECT_EQ(generated.flags, 5u);

    const auto& completion = tile->segments[3];
    EXPECT_EQ(completion.address, 0x58000u);
    // The area is 0x6E0 bytes long but carries four bytes of data, so its memory size cannot be
    // taken from the data's length.
    EXPECT_EQ(completion.memory_size, 0x6E0u);
    EXPECT_EQ(completion.data, std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(completion.flags, 3u);
  }
  // The linked image itself is never modified.
  EXPECT_EQ(linked.bytes, runtime().bytes);
}

TEST(BuildTile, EmptyGeneratedCodeStillHasItsSegment) {
  auto tile = build_tile(0, runtime(), 0x4C058, {});
  ASSERT_TRUE(tile);
  ASSERT_EQ(tile->segments.size(), 4u);
  // The empty segment is kept, so the completion area stays at index 3 even without code.
  EXPECT_EQ(tile->segments[2].memory_size, 0u);
  EXPECT_TRUE(tile->segments[2].data.empty());
}

// Two patch sites on one word: the five patches run in a fixed order and the
// later one wins, on every tile. runtime() puts the sync context base at
// 0x4C020 (m1), the worker base at 0x4C024, the PRNG seed base at 0x4C028 (m3),
// the program address at 0x4C02C and the completion address at 0x4C030.
TEST(BuildTile, OverlappingSitesLaterPatchWins) {
  struct Case {
    std::string name;
    std::string_view moved;    // this symbol is moved ...
    std::uint32_t onto;        // ... onto this address
    std::uint32_t word;        // the shared word, on every tile
    std::size_t other;         // offset of a per-tile site that keeps its own value
    std::uint32_t other_base;  // that site's word without its per-tile value
    std::uint32_t other_step;  // its per-tile value: (tile + step) * 8
  };
  // The shared word keeps its own register and takes the moved symbol's value: worker base 0x580E0
  // on the m1 word gives 0x191580E0. The winning values do not depend on the tile, hence one
  // expected word for every tile.
  const Case cases[] = {
      {"worker base on the sync context base word", WORKER_BASE_SYMBOL, 0x4C020, 0x191580E0,  //
       0x10, 0x19300000, 1},
      {"program address on the PRNG seed base word", PROGRAM_ADDRESS_SYMBOL, 0x4C028, 0x1934C058,  //
       0x08, 0x19100000, 0},
      {"completion address on the sync context base word", COMPLETION_ADDRESS_SYMBOL, 0x4C020, 0x19158000,  //
       0x10, 0x19300000, 1},
  };
  for (const auto& c : cases) {
    auto linked = runtime();
    // The moved symbol's former word is no longer a site and keeps its old immediate.
    linked.symbols[std::string(c.moved)] = c.onto;
    const auto original = linked.bytes;
    for (const std::uint32_t t : {0u, 1u, 63u}) {
      auto tile = build_tile(t, linked, 0x4C058, {});
      ASSERT_TRUE(tile) << c.name << ": " << tile.error();
      const auto& rt = tile->segments[1].data;
      EXPECT_EQ(word_at(rt, c.onto - 0x4C018), c.word) << c.name << ", tile " << t;
      // The per-tile site shows that the tiles still differ: tile 63 with step 1 has 64 * 8 =
      // 0x200, so the word is 0x19300200.
      EXPECT_EQ(word_at(rt, c.other), c.other_base | (t + c.other_step) * 8) << c.name << ", tile " << t;
    }
    EXPECT_EQ(linked.bytes, original) << c.name;
  }
}

TEST(BuildTile, Failures) {
  struct Case {
    std::string name;
    std::function<void(linker::LinkedImage&)> damage;
    std::uint32_t tile;
    std::string message;
  };
  // The inner lambda copies names, because it runs after this call has returned and the parameter
  // is gone.
  const auto without = [](std::vector<std::string_view> names) {
    return [names](linker::LinkedImage& image) {
      for (auto name : names) image.symbols.erase(std::string(name));
    };
  };
  // build_tile takes one site after the other: value, lookup, range check. Tile 0x20000 gives
  // 0x20000 * 8 = 0x100000, one above the 20-bit limit, and fails at the first site, before the
  // missing worker base is looked up. Tile 0x1FFFF gives 0xFFFF8, which fits, so the third site is
  // reached, where the lookup fails before the value 0x100000 is checked. Tile 0x20000000
  // overflows 32 bits in the multiplication. The entry is encoded after the patches, and the
  // segment bounds are checked after that.
  const Case cases[] = {
      {"first missing site in patch order wins", without({PROGRAM_ADDRESS_SYMBOL, PRNG_SEED_BASE_SYMBOL}), 0,
       "linked runtime has no zeq_stack_static_prng_seed_base symbol"},
      {"all five missing: the sync context base first",
       without({COMPLETION_ADDRESS_SYMBOL, PROGRAM_ADDRESS_SYMBOL, PRNG_SEED_BASE_SYMBOL, WORKER_BASE_SYMBOL,
                WORKER_SYNC_CONTEXT_BASE_SYMBOL}),
       0, "linked runtime has no zeq_stack_static_worker_sync_context_base symbol"},
      {"worker base before completion address", without({COMPLETION_ADDRESS_SYMBOL, WORKER_BASE_SYMBOL}), 0,
       "linked runtime has no zeq_stack_static_worker_base symbol"},
      {"program address before completion address", without({COMPLETION_ADDRESS_SYMBOL, PROGRAM_ADDRESS_SYMBOL}), 5,
       "linked runtime has no zeq_stack_static_program_address symbol"},
      {"completion address alone", without({COMPLETION_ADDRESS_SYMBOL}), 0,
       "linked runtime has no zeq_stack_static_completion_address symbol"},
      {"a missing site before a value that does not fit", without({WORKER_BASE_SYMBOL}), 0x20000,
       "value 0x100000 does not fit setzi at zeq_stack_static_worker_sync_context_base"},
      {"a missing site after the sync context base", without({PRNG_SEED_BASE_SYMBOL}), 0x1FFFF,
       "linked runtime has no zeq_stack_static_prng_seed_base symbol"},
      {"tile index overflow", [](auto&) {}, 0x20000000, "tile index overflow"},
      {"sync base too large for setzi", [](auto&) {}, 0x20000,
       "value 0x100000 does not fit setzi at zeq_stack_static_worker_sync_context_base"},
      // (tile + 1) * 8 overflows only where tile * 8 no longer fits setzi.
      {"largest tile without index overflow", [](auto&) {}, 0x1FFFFFFF,
       "value 0xfffffff8 does not fit setzi at zeq_stack_static_worker_sync_context_base"},
      {"entry address above 20 bits", [](auto& image) { image.entry = 0x100000; }, 0,
       "exchange schedule is not encodable: setzi operand"},
      {"segment beyond the linked bytes", [](auto& image) { image.segments[0].size = 0x44; }, 0,
       "linked segment lies outside the linked image"},
  };
  for (const auto& c : cases) {
    auto linked = runtime();
    c.damage(linked);
    auto tile = build_tile(c.tile, linked, 0x4C058, {});
    ASSERT_FALSE(tile) << c.name;
    // Comparing the whole list also checks that there is exactly one message.
    EXPECT_EQ(tile.error().messages, std::vector<std::string>{c.message}) << c.name;
  }
}

TEST(PatchSetzi, Sites) {
  struct Case {
    std::string name;
    std::uint32_t symbol_address;
    std::uint32_t immediate;
    std::string message;  // empty: success
  };
  // Image: segment A 0x4C018..0x4C028 at offset 0, gap, segment B 0x4C030..0x4C03E at
  // offset 0x18; the image is 0x26 bytes long.
  const Case cases[] = {
      {"register field kept", 0x4C018, 0x580E0, ""},
      {"largest immediate", 0x4C018, 0xFFFFF, ""},
      {"immediate too large", 0x4C018, 0x100000, "value 0x100000 does not fit setzi at site"},
      {"in the alignment gap", 0x4C02C, 1, "symbol site is outside the linked image"},
      {"below the image", 0x4C000, 1, "symbol site is outside the linked image"},
      {"last bytes of a segment patch across its end", 0x4C026, 1, ""},
      {"last two bytes of the image", 0x4C03C, 1, "patch site site is truncated"},
  };
  // 0x4C02C lies between the segments and is refused although the image has bytes there. 0x4C026
  // is at offset 0xE: its word runs two bytes past segment A but ends inside the image. 0x4C03C is
  // at 0x18 + 0xC = 0x24, where 0x26 - 0x24 = 2 bytes are left, too few for a word.
  for (const auto& c : cases) {
    linker::LinkedImage image;
    image.bytes.assign(0x26, 0);
    // Register 3 with the old immediate 0x12345; the rest of the image is zero.
    put_word(image.bytes, 0, 0x19312345);
    image.segments = {{0x4C018, 0, 0x10}, {0x4C030, 0x18, 0x0E}};
    image.symbols["site"] = c.symbol_address;
    // The patch goes into this copy, and image.bytes stays as the state before it for the
    // comparisons below.
    auto bytes = image.bytes;
    auto result = patch_setzi(bytes, image, "site", c.immediate);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      // Holds for both segments, as B's offset 0x18 equals its distance from 0x4C018.
      const std::size_t offset = c.symbol_address - 0x4C018;
      EXPECT_EQ(word_at(bytes, offset) & 0xFFFFF, c.immediate) << c.name;
      EXPECT_EQ(word_at(bytes, offset) & 0xFFF00000, word_at(image.bytes, offset) & 0xFFF00000) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
      // patch_setzi stores after its last check, so an error leaves the bytes as they were.
      EXPECT_EQ(bytes, image.bytes) << c.name;
    }
  }
  linker::LinkedImage image;
  image.bytes.assign(4, 0);
  image.segments = {{0x4C018, 0, 4}};
  // 0x19312345 in little-endian order, while image.bytes is zero: the register in the result can
  // come from the span alone.
  std::vector<std::uint8_t> bytes = {0x45, 0x23, 0x31, 0x19};
  image.symbols["site"] = 0x4C018;
  ASSERT_TRUE(patch_setzi(bytes, image, "site", 0x580E0));
  EXPECT_EQ(word_at(bytes, 0), 0x193580E0u);
  EXPECT_EQ(patch_setzi(bytes, image, "other", 1).error().message(), "linked runtime has no other symbol");
}

TEST(LinkedEnd, Segments) {
  linker::LinkedImage image;
  EXPECT_EQ(linked_end(image).error().message(), "linked runtime has no valid segments");
  // The highest end comes first here and last in the next list; both must give 0x4C200, as the
  // order of segments does not matter.
  image.segments = {{0x4C100, 0x100, 0x100}, {0x4C000, 0, 0x100}};
  EXPECT_EQ(linked_end(image).value(), 0x4C200u);
  image.segments = {{0x4C000, 0, 0x100}, {0x4C100, 0x100, 0x100}};
  EXPECT_EQ(linked_end(image).value(), 0x4C200u);
  // 0xFFFFFF00 + 0x100 does not fit 32 bits. One such segment fails the whole call, whereas
  // patch_setzi passes over it and goes on searching.
  image.segments.push_back({0xFFFFFF00, 0x200, 0x100});
  EXPECT_EQ(linked_end(image).error().message(), "linked runtime has no valid segments");
  image.segments = {{0xFFFFFF00, 0, 0x100}};
  EXPECT_EQ(linked_end(image).error().message(), "linked runtime has no valid segments")
      << "an end of exactly 2^32 overflows 32 bits";
  // One byte less gives the largest end that can be returned.
  image.segments = {{0xFFFFFF00, 0, 0xFF}};
  EXPECT_EQ(linked_end(image).value(), 0xFFFFFFFFu);
}

TEST(AlignUp, Values) {
  EXPECT_EQ(align_up(0x4C101, 4).value(), 0x4C104u);
  EXPECT_EQ(align_up(0x4C104, 4).value(), 0x4C104u);
  // 0xFFFFFFFC is a multiple of 4 and comes back unchanged; for 0xFFFFFFFD the next multiple would
  // be 2^32.
  EXPECT_EQ(align_up(0xFFFFFFFC, 4).value(), 0xFFFFFFFCu);
  EXPECT_EQ(align_up(0xFFFFFFFD, 4).error().message(), "address alignment overflow");
}

TEST(Symbol, Lookup) {
  auto image = runtime();
  EXPECT_EQ(symbol(image, COMPLETE_SYMBOL).value(), 0x4C040u);
  EXPECT_EQ(symbol(image, "nope").error().message(), "linked runtime has no nope symbol");
}

}  // namespace
}  // namespace zeq::driver
