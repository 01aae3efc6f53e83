// The shared text forms of zeq-pkg.
#include "zeq-pkg/describe.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zeq::pkg {
namespace {

// Checks the text helpers against exact expected strings. Three of the four tests walk a table of
// inputs, and related helpers share a row, so the list text and its label, or the end address and
// the printed range, are checked on the same input. The rows lean towards the edges: empty lists,
// the largest 32-bit number and ranges that end past the address space. The tests share no state.
struct TilesCase {
  std::vector<std::uint32_t> tiles;
  std::string text;
  std::string label;
};

TEST(Describe, TileSetsAsRanges) {
  const TilesCase cases[] = {
      {{}, "", "tiles "},
      {{7}, "7", "tile 7"},
      {{0, 1}, "0-1", "tiles 0-1"},
      {{0, 1, 2, 5}, "0-2, 5", "tiles 0-2, 5"},
      {{3, 5, 7}, "3, 5, 7", "tiles 3, 5, 7"},
      {{0, 1, 2, 3, 10, 11, 4294967294, 4294967295},
       "0-3, 10-11, 4294967294-4294967295",
       "tiles 0-3, 10-11, 4294967294-4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_tiles(c.tiles), c.text);
    EXPECT_EQ(tiles_label(c.tiles), c.label);
  }
  // A run at the very top of the range: 4294967295 + 1 wraps to 0 in 32 bits, so the search for a
  // successor must not rely on that sum.
  const std::vector<std::uint32_t> all = {4294967295};
  EXPECT_EQ(tile_ranges(all), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{4294967295, 4294967295}}));
}

TEST(Describe, SegmentFlags) {
  // Unknown bits do not replace the letters, and the parentheses hold the whole value: 0x80000005
  // still reads "r-x" for its low bits.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "---"}, {1, "r--"}, {3, "rw-"}, {5, "r-x"}, {7, "rwx"}, {0x80000005, "r-x (0x80000005)"}, {8, "--- (0x8)"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(format_flags(flags), text) << flags;
}

struct RangeCase {
  std::uint32_t address;
  std::uint64_t size;
  std::optional<std::uint32_t> end;
  std::string text;
};

TEST(Describe, AddressRanges) {
  // 0xffffff00 + 0x100 is exactly 2^32, which 32 bits cannot hold, so the end is nullopt although
  // the last byte, 0xffffffff, is addressable.
  const RangeCase cases[] = {
      {0x4c000, 0x100, 0x4c100, "0x0004c000-0x0004c100"},
      {0x58000, 0, 0x58000, "0x00058000-0x00058000"},
      {0, 1, 1, "0x00000000-0x00000001"},
      {0xfffffffe, 1, 0xffffffff, "0xfffffffe-0xffffffff"},
      {0xffffff00, 0x100, std::nullopt, "0xffffff00 and beyond"},
      {0xffffff00, 0x200, std::nullopt, "0xffffff00 and beyond"},
      {0, 0x100000000, std::nullopt, "0x00000000 and beyond"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(end_address(c.address, c.size), c.end) << c.text;
    EXPECT_EQ(format_range(c.address, c.size), c.text);
  }
}

TEST(Describe, SlicesListsAndCounts) {
  EXPECT_EQ(format_slice(package::RegionSlice{0, 0x58000, 0, 4}),
            "tile 0: 0x00058000-0x00058004 (4 bytes), file offset 0x0");
  EXPECT_EQ(format_slice(package::RegionSlice{3, 0x4c000, 0x10, 1}),
            "tile 3: 0x0004c000-0x0004c001 (1 byte), file offset 0x10");
  // In 64-bit arithmetic this address plus this size wraps to 0xfffffffe, which would pass for a
  // valid end.
  EXPECT_EQ(format_slice(package::RegionSlice{3, 0xffffffff, 0, UINT64_MAX}),
            "tile 3: 0xffffffff and beyond (18446744073709551615 bytes), file offset 0x0");
  EXPECT_EQ(format_slice(package::HostSlice{5, 0x10, 0x2, 16}), "page 5 + 0x10 (16 bytes), file offset 0x2");
  EXPECT_EQ(format_shape(std::vector<std::uint32_t>{}), "[]");
  EXPECT_EQ(format_shape(std::vector<std::uint32_t>{2, 3, 4}), "[2, 3, 4]");
  EXPECT_EQ(format_list(std::vector<std::uint32_t>{}), "none");
  EXPECT_EQ(format_list(std::vector<std::uint32_t>{1, 3}), "1, 3");
  EXPECT_EQ(count_bytes(0), "0 bytes");
  EXPECT_EQ(count_bytes(1), "1 byte");
  EXPECT_EQ(count_bytes(2), "2 bytes");
}

}  // namespace
}  // namespace zeq::pkg
