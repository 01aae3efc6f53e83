// zeq-pkg disasm on models: which segments are listed, the line format, words
// that are not instructions and data that ends in the middle of a word.
#include "zeq-pkg/disasm.hpp"

#include <gtest/gtest.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"

namespace zeq::pkg {
namespace {

using package::Segment;
using package::TileImage;

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
  return le32_bytes(std::span(list.begin(), list.size()));
}

TileImage tile_with_segments() {
  auto code = words({codegen::setzi_m(0, 0x4c018), codegen::br_m(0), 0xffffffff});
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
            HEAD_AND_CODE +
            "Segment 0x00060000-0x00060008 (r-x), 0 bytes of data:\n");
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

}  // namespace
}  // namespace zeq::pkg
