// zeq-pkg disasm on models: which segments are listed, the line format, words
// that are not instructions and data that ends in the middle of a word.
#include "zeq-pkg/disasm.hpp"

#include <gtest/gtest.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "testing/printers.hpp"

namespace zeq::pkg {
namespace {

using package::Segment;
using package::TileImage;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
  return le32_bytes(std::span(list.begin(), list.size()));
}

TileImage tile_with_segments() {
  auto code = words({codegen::encode_setzi_m(0, 0x4c018).value(), codegen::encode_br_m(0).value(), 0xffffffff});
  code.insert(code.end(), {0xab, 0x01, 0x02});  // three bytes past the last word
  return TileImage{7,
                   0x4c010,
                   0,
                   0x58000,
                   {Segment{0x4c010, 16, code, zeq21::CODE_SEGMENT_FLAGS},
                    Segment{0x58000, 0x6e0, words({1}), zeq21::DATA_SEGMENT_FLAGS},
                    Segment{0x60000, 8, {}, zeq21::CODE_SEGMENT_FLAGS}}};
}

// The heading and the first segment, the same in both listings.
const std::string HEAD_AND_CODE =
    "Tile 7: entry 0x0004c010\n"
    "\n"
    "Segment 0x0004c010-0x0004c020 (r-x), 15 bytes of data:\n"
    "  0x0004c010  1904c018  setzi m0, 0x4c018\n"
    "  0x0004c014  43000000  br    m0\n"
    "  0x0004c018  ffffffff  .word 0xffffffff\n"
    "  0x0004c01c  ab0102    .byte 0xab, 0x01, 0x02\n"
    "\n";

TEST(Disasm, CodeSegments) {
  EXPECT_EQ(format_disasm(tile_with_segments(), Segments::Code),
            HEAD_AND_CODE + "Segment 0x00060000-0x00060008 (r-x), 0 bytes of data:\n");
}

TEST(Disasm, AllSegments) {
  EXPECT_EQ(format_disasm(tile_with_segments(), Segments::All),
            HEAD_AND_CODE +
                "Segment 0x00058000-0x000586e0 (rw-), 4 bytes of data:\n"
                "  0x00058000  00000001  .word 0x1\n"
                "\n"
                "Segment 0x00060000-0x00060008 (r-x), 0 bytes of data:\n");
}

TEST(Disasm, NothingToList) {
  struct Case {
    std::vector<Segment> segments;
    Segments shown;
    std::string text;
  };
  const Case cases[] = {
      {{}, Segments::Code, "Tile 3: entry 0x0004c010\n\n(no code segments)\n"},
      {{}, Segments::All, "Tile 3: entry 0x0004c010\n\n(no segments)\n"},
      {{Segment{0x58000, 4, words({0}), zeq21::DATA_SEGMENT_FLAGS}},
       Segments::Code,
       "Tile 3: entry 0x0004c010\n\n(no code segments)\n"},
      // One byte, and flags beyond the known bits.
      {{Segment{0x58000, 4, {0x7f}, 0x80000004}},
       Segments::Code,
       "Tile 3: entry 0x0004c010\n\nSegment 0x00058000-0x00058004 (--x (0x80000004)), 1 byte of data:\n"
       "  0x00058000  7f        .byte 0x7f\n"},
      // A model that was not validated: data running past the last address
      // is listed up to it.
      {{Segment{0xfffffff8, 8, words({0xffffffff, 0xffffffff, 0xffffffff}), zeq21::CODE_SEGMENT_FLAGS}},
       Segments::Code,
       "Tile 3: entry 0x0004c010\n\nSegment 0xfffffff8 and beyond (r-x), 12 bytes of data:\n"
       "  0xfffffff8  ffffffff  .word 0xffffffff\n"
       "  0xfffffffc  ffffffff  .word 0xffffffff\n"
       "  (4 bytes past 0xffffffff not listed)\n"},
      {{Segment{0xfffffffe, 2, {1, 2, 3}, zeq21::CODE_SEGMENT_FLAGS}},
       Segments::Code,
       "Tile 3: entry 0x0004c010\n\nSegment 0xfffffffe and beyond (r-x), 3 bytes of data:\n"
       "  0xfffffffe  0102      .byte 0x01, 0x02\n"
       "  (1 byte past 0xffffffff not listed)\n"},
  };
  for (const auto& c : cases) {
    const TileImage tile{3, 0x4c010, 0, 0, c.segments};
    EXPECT_EQ(format_disasm(tile, c.shown), c.text);
  }
}

// With an address range, the lines whose address lies in it, under the
// headings of their segments; segments without such a line are left out.
TEST(Disasm, AddressRange) {
  const std::string tile = "Tile 7: entry 0x0004c010\n";
  const std::string code = "\nSegment 0x0004c010-0x0004c020 (r-x), 15 bytes of data:\n";
  const std::string setzi = "  0x0004c010  1904c018  setzi m0, 0x4c018\n";
  const std::string br = "  0x0004c014  43000000  br    m0\n";
  const std::string word = "  0x0004c018  ffffffff  .word 0xffffffff\n";
  const std::string bytes = "  0x0004c01c  ab0102    .byte 0xab, 0x01, 0x02\n";
  const std::string data =
      "\nSegment 0x00058000-0x000586e0 (rw-), 4 bytes of data:\n  0x00058000  00000001  .word 0x1\n";
  const std::string nothing = tile + "\n(no words in the address range)\n";
  struct Case {
    AddressRange range;
    Segments shown;
    std::string text;
  };
  const Case cases[] = {
      {{0x4c014, 0x4c01c}, Segments::Code, tile + code + br + word},
      {{0x4c011, 0x4c015}, Segments::Code, tile + code + br},
      {{0x4c01c, 0x4c01d}, Segments::Code, tile + code + bytes},
      // The ".byte" line is at 0x4c01c, below a start inside its bytes.
      {{0x4c01d, 0x4c020}, Segments::Code, nothing},
      {{0x4c01c, 0x58004}, Segments::Code, tile + code + bytes},
      {{0x4c01c, 0x58004}, Segments::All, tile + code + bytes + data},
      {{0x58000, 0x58001}, Segments::All, tile + data},
      // Everything, but the segment without data has no line to list.
      {{0, UINT64_MAX}, Segments::Code, tile + code + setzi + br + word + bytes},
      {{0x60000, 0x60008}, Segments::Code, nothing},
      {{0x4c010, 0x4c010}, Segments::Code, nothing},
      {{0x4c000, 0x4c010}, Segments::All, nothing},
      {{0x4c020, UINT64_MAX}, Segments::Code, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.range.start << "-" << c.range.stop);
    EXPECT_EQ(format_disasm(tile_with_segments(), c.shown, c.range), c.text);
  }

  // A model that was not validated: lines past the last address stay unlisted.
  const TileImage beyond{3, 0x4c010, 0, 0, {Segment{0xfffffff8, 8, words({1, 2, 3}), zeq21::CODE_SEGMENT_FLAGS}}};
  EXPECT_EQ(format_disasm(beyond, Segments::Code, AddressRange{0xfffffffc, UINT64_MAX}),
            "Tile 3: entry 0x0004c010\n\nSegment 0xfffffff8 and beyond (r-x), 12 bytes of data:\n"
            "  0xfffffffc  00000002  .word 0x2\n"
            "  (4 bytes past 0xffffffff not listed)\n");
  EXPECT_EQ(format_disasm(beyond, Segments::Code, AddressRange{0, 0xfffffffc}),
            "Tile 3: entry 0x0004c010\n\nSegment 0xfffffff8 and beyond (r-x), 12 bytes of data:\n"
            "  0xfffffff8  00000001  .word 0x1\n");
}

// With symbols: a "<name>:" line before each word where a symbol starts (two
// at one address, a ".byte" line too), and a note after each address
// operand in a symbol's extent, with its offset; data words, absolute symbols
// and addresses past a segment's end get none; the range keeps its labels.
TEST(Disasm, Symbols) {
  auto table = parse_symbol_table(
      "0004c010 T stub\n"
      "0004c018 t bad_word\n"
      "0004c018 T also_here\n"
      "0004c01c D tail\n"
      "00058000 d completion\n"
      "0004c014 A absolute\n");
  ASSERT_TRUE(table.has_value()) << table.error();
  TileImage tile = tile_with_segments();
  auto code = words({*codegen::encode_setzi_m(0, 0x4c018), *codegen::encode_brz_m_immediate(1, 0x4c01c), 0xffffffff,
                     *codegen::encode_call_m_immediate(2, 0x4c010), *codegen::encode_setzi_m(3, 0x58008),
                     *codegen::encode_setzi_m(4, 0x4c020)});
  tile.segments[0] = Segment{0x4c010, 24, code, zeq21::CODE_SEGMENT_FLAGS};
  EXPECT_EQ(format_disasm(tile, Segments::All, std::nullopt, *table),
            "Tile 7: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c010-0x0004c028 (r-x), 24 bytes of data:\n"
            "  <stub>:\n"
            "  0x0004c010  1904c018  setzi m0, 0x4c018 <also_here>\n"
            "  0x0004c014  13113007  brz   m1, 0x4c01c <tail>\n"
            "  <bad_word>:\n"
            "  <also_here>:\n"
            "  0x0004c018  ffffffff  .word 0xffffffff\n"
            "  <tail>:\n"
            "  0x0004c01c  18213004  call  m2, 0x4c010 <stub>\n"
            "  0x0004c020  19358008  setzi m3, 0x58008 <completion+0x8>\n"
            "  0x0004c024  1944c020  setzi m4, 0x4c020 <tail+0x4>\n"
            "\n"
            "Segment 0x00058000-0x000586e0 (rw-), 4 bytes of data:\n"
            "  <completion>:\n"
            "  0x00058000  00000001  .word 0x1\n"
            "\n"
            "Segment 0x00060000-0x00060008 (r-x), 0 bytes of data:\n");
  EXPECT_EQ(format_disasm(tile, Segments::Code, AddressRange{0x4c018, 0x4c01c}, *table),
            "Tile 7: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c010-0x0004c028 (r-x), 24 bytes of data:\n"
            "  <bad_word>:\n"
            "  <also_here>:\n"
            "  0x0004c018  ffffffff  .word 0xffffffff\n");
  // The extent ends with the segment: 0x4c028 lies past the code segment.
  tile.segments[0] = Segment{0x4c010, 4, words({*codegen::encode_setzi_m(0, 0x4c028)}), zeq21::CODE_SEGMENT_FLAGS};
  EXPECT_EQ(format_disasm(tile, Segments::Code, AddressRange{0x4c010, 0x4c014}, *table),
            "Tile 7: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c010-0x0004c014 (r-x), 4 bytes of data:\n"
            "  <stub>:\n"
            "  0x0004c010  1904c028  setzi m0, 0x4c028\n");
  // A ".byte" line gets its label too; no table changes nothing.
  EXPECT_EQ(format_disasm(tile_with_segments(), Segments::Code, AddressRange{0x4c01c, 0x4c020}, *table),
            "Tile 7: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c010-0x0004c020 (r-x), 15 bytes of data:\n"
            "  <tail>:\n"
            "  0x0004c01c  ab0102    .byte 0xab, 0x01, 0x02\n");
  EXPECT_EQ(format_disasm(tile_with_segments(), Segments::All, std::nullopt, SymbolTable{}),
            format_disasm(tile_with_segments(), Segments::All));
}

}  // namespace
}  // namespace zeq::pkg
