// zeq-pkg show on models: every block of the text form, the line about
// shared segment layouts, and the JSON document.
#include "zeq-pkg/show.hpp"

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "testing/json.hpp"
#include "testing/model_fixtures.hpp"
#include "zeq-pkg/json.hpp"

namespace zeq::pkg {
namespace {

using package::Segment;
using package::TileImage;

// The show document as text.
std::string format_show_json(const PackageFile& file, std::optional<std::uint32_t> tile, std::size_t depth = 0) {
  // The Output writes into the string it is given, so the tests can compare the document without a
  // file.
  std::string text;
  Output out(text);
  write_show_json(out, file, tile, depth);
  return text;
}

// No file is read: the path is fixed and the size is whatever the test passes, which lets a test
// check that the size is reported as stored and not measured.
PackageFile file_of(package::Application application, std::uint64_t size = 4096) {
  return PackageFile{"p.zeqexe", size, std::move(application)};
}

// Compares the entire text, so a change in spacing, block order or wording fails here. The model
// includes extremes: a file offset of 64 one bits, a page of 4294967296 bytes, an empty segment, a
// binding without dtype or slices, and a call without inputs.
TEST(Show, EveryPartOfTheModel) {
  const PackageFile file = file_of(test::full_model(), 123456);
  // Tile 12 lies inside the range 10-14, so the number must select the table. Its entry, command
  // and diagnostic addresses end in the tile's own digit, which is enough to keep it from sharing
  // a layout.
  EXPECT_EQ(format_show(file, 12),
            "Package p.zeqexe\n"
            "  File size:          123456 bytes\n"
            "  Schema version:     3\n"
            "  Compiler version:   9.8.7-test\n"
            "  Target:             zeq21\n"
            "  Memory window:      0x0004c000-0x000e8000 (638976 bytes)\n"
            "  Tiles:              5 (physical 10-14)\n"
            "\n"
            "Inputs (1):\n"
            "  in0: f32 [2, 3, 4]\n"
            "    tile 10: 0x00070000-0x0007000c (12 bytes), file offset 0x10\n"
            "    tile 11: 0x00070000-0x0007000c (12 bytes), file offset 0x1c\n"
            "\n"
            "Outputs (1):\n"
            "  completion: u32 [1]\n"
            "    tile 10: 0x00058000-0x00058004 (4 bytes), file offset 0x0\n"
            "\n"
            "Weights (2):\n"
            "  w: (no dtype) []\n"
            "  w2: u8 [7]\n"
            "    tile 14: 0x000e7ff0-0x000e8000 (16 bytes), file offset 0xffffffffffffffff\n"
            "\n"
            "Entry points (2):\n"
            "  run: command 0, external syncs 0\n"
            "  other: command 7, external syncs 2\n"
            "\n"
            "Host exchange:\n"
            "  Startup mark:       0xdeadbeef\n"
            "  Command word:       page 2 + 0x8\n"
            "  Attach order:       5, 2, 5\n"
            "  Pages (2):\n"
            "    page 2: 64 bytes\n"
            "    page 5: 4294967296 bytes\n"
            "  Calls (2):\n"
            "    first: command 17, phases 3, invocations 2\n"
            "      input batch ends: 1, 3\n"
            "      output batch ends: 1\n"
            "      input 0: page 5 + 0x0 (4 bytes), file offset 0x1\n"
            "      input 1: page 5 + 0xfffffff0 (16 bytes), file offset 0x2\n"
            "      input 2: page 2 + 0xc (4 bytes), file offset 0x3\n"
            "      output 0: page 2 + 0x20 (32 bytes), file offset 0x4\n"
            "    second: command 34, phases 0, invocations 1\n"
            "      input batch ends: none\n"
            "      output batch ends: none\n"
            "\n"
            "Device configuration writes (2):\n"
            "  0x0 = 0x1\n"
            "  0x4 = 0xffffffff\n"
            "\n"
            "Tile 12: entry 0x0004c012, command 0x00058002, diagnostic 0x00059002\n"
            "  Address    End        Memory size  Data size  Flags\n"
            "  0x0004c000 0x0004d000        4096       3003  r-x\n"
            "  0x00060000 0x00060000           0          0  ---\n"
            "  0x00050000 0x00054000       16384      16384  -w- (0x80000002)\n"
            "  No other tile has this segment layout.\n");
}

// Tiles 0-3 share a layout, tile 4 has a longer code segment, tile 5 no segments.
package::Application mixed_layouts() {
  package::Application app;
  for (std::uint32_t t = 0; t < 6; ++t) {
    // The three addresses are the same for all six tiles, so only the segments can make their
    // layouts differ.
    TileImage tile{t, zeq21::ENTRY_ADDRESS, 0, zeq21::COMPLETION_ADDRESS, {}};
    if (t < 5) {
      // Four more bytes on tile 4 change both the memory size and the data size.
      const std::uint32_t size = t == 4 ? 12 : 8;
      // The fill byte is the tile number, so tiles 0-3 hold different bytes and still have to
      // count as one layout.
      tile.segments = {Segment{zeq21::ENTRY_ADDRESS, size, std::vector<std::uint8_t>(size, std::uint8_t(t)),
                               zeq21::CODE_SEGMENT_FLAGS}};
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

std::string last_line(const std::string& text) {
  // The text must end in a newline; the search below starts just before it, or it would find that
  // newline and return an empty line.
  const auto end = text.size() - 1;  // the final newline
  // The result keeps its newline. For "a\nb\n" end is 3, the search from 2 finds index 1, and the
  // result is "b\n". With no earlier newline, npos + 1 wraps to 0 and the whole text is returned.
  return text.substr(text.rfind('\n', end - 1) + 1);
}

TEST(Show, SaysWhichTilesShareTheLayout) {
  const PackageFile mixed = file_of(mixed_layouts());
  // Of six tiles four match, tile 2 itself included, so 6 - 4 = 2 differ.
  EXPECT_EQ(last_line(format_show(mixed, 2)), "  Tiles 0-3 have this segment layout; the other 2 differ.\n");
  EXPECT_EQ(last_line(format_show(mixed, 4)), "  No other tile has this segment layout.\n");
  // Searched in the whole text because the sharing line follows the table even when the tile has
  // no segments.
  const std::string empty = format_show(mixed, 5);
  EXPECT_NE(empty.find("Tile 5: entry 0x0004c010, command 0x00000000, diagnostic 0x00058000\n"
                       "  Address    End        Memory size  Data size  Flags\n"
                       "  (no segments)\n"),
            std::string::npos)
      << empty;

  package::Application same = mixed_layouts();
  // Dropping tiles 4 and 5 leaves only those that match, which reaches the "All" wording.
  same.tiles.resize(4);
  EXPECT_EQ(last_line(format_show(file_of(same), 0)), "  All 4 tiles have this segment layout.\n");
  // One tile: nothing to compare with, so no line.
  same.tiles.resize(1);
  // The last line is then the segment's own row: 0x4c010 plus 8 bytes ends at 0x4c018.
  EXPECT_EQ(last_line(format_show(file_of(same), 0)), "  0x0004c010 0x0004c018           8          8  r-x\n");
}

TEST(Show, PartsThatAreAbsentAreLeftOut) {
  package::Application app = mixed_layouts();
  const std::string text = format_show(file_of(app), 0);
  // These are the beginnings of the block titles, without their counts, so a block wrongly printed
  // with a count of zero would be caught too.
  for (const char* title : {"Inputs", "Outputs", "Weights", "Entry points", "Host exchange", "Device configuration"})
    EXPECT_EQ(text.find(title), std::string::npos) << title;
  // The tile block follows the header after exactly one blank line, which shows that the absent
  // blocks left no empty lines behind.
  EXPECT_NE(text.find("  Tiles:              6 (physical 0-5)\n\nTile 0:"), std::string::npos) << text;
}

TEST(Show, JsonKeysAreTheModelsFieldNames) {
  const PackageFile file = file_of(test::full_model(), 99);
  // With no tile named, all five are written in stored order, so index 1 below is physical tile
  // 11.
  const auto document = test::parse_json(format_show_json(file, std::nullopt));
  EXPECT_EQ(document["file_size"], 99);
  EXPECT_EQ(document["schema_version"], 3);
  EXPECT_EQ(document["target"], "zeq21");
  EXPECT_EQ(document["tile_memory_base"], 0x4c000);
  EXPECT_EQ(document["tile_memory_size"], 0x9c000);
  EXPECT_EQ(document["compiler_version"], "9.8.7-test");
  ASSERT_EQ(document["tiles"].size(), 5u);
  const auto& tile = document["tiles"][1];
  EXPECT_EQ(tile["physical_tile"], 11);
  EXPECT_EQ(tile["entry_point"], 0x4c011);
  EXPECT_EQ(tile["command_address"], 0x58001);
  EXPECT_EQ(tile["diagnostic_address"], 0x59001);
  // Comparing the whole object also catches a missing or additional key. The empty segment's data
  // must be an empty string, not null or absent.
  EXPECT_EQ(
      tile["segments"][1],
      (nlohmann::json{{"address", 0x60000}, {"memory_size", 0}, {"data", ""}, {"flags", 0}, {"flags_text", "---"}}));
  EXPECT_EQ(tile["segments"][0]["data"].get<std::string>().substr(0, 8), "01080f16");
  EXPECT_EQ(document["inputs"][0]["slices"][1],
            (nlohmann::json{{"physical_tile", 11}, {"tile_address", 0x70000}, {"file_offset", 28}, {"size", 12}}));
  // The largest 64-bit value must come through exactly; a writer that went through a double would
  // round it.
  EXPECT_EQ(document["weights"][1]["slices"][0]["file_offset"], UINT64_MAX);
  EXPECT_EQ(document["outputs"][0]["shape"], nlohmann::json::array({1}));
  const auto& exchange = document["host_exchange"];
  EXPECT_EQ(exchange["startup_mark"], 0xdeadbeef);
  // One more than 32 bits can hold, so a size cut to 32 bits would show up as 0.
  EXPECT_EQ(exchange["pages"][1], (nlohmann::json{{"index", 5}, {"size", 0x100000000ull}}));
  EXPECT_EQ(exchange["attach_order"], nlohmann::json::array({5, 2, 5}));
  EXPECT_EQ(exchange["calls"][0]["input_batch_ends"], nlohmann::json::array({1, 3}));
  EXPECT_EQ(exchange["calls"][0]["inputs"][1]["page_offset"], 0xfffffff0ull);
  EXPECT_EQ(exchange["calls"][1]["invocations"], 1);
  EXPECT_EQ(document["entry_points"][1], (nlohmann::json{{"name", "other"}, {"command", 7}, {"external_syncs", 2}}));
  EXPECT_EQ(document["device_config_writes"][1], (nlohmann::json{{"offset", 4}, {"value", 0xffffffffu}}));

  // --tile keeps the rest and narrows the tiles to the one named.
  const auto one = test::parse_json(format_show_json(file, 13));
  ASSERT_EQ(one["tiles"].size(), 1u);
  EXPECT_EQ(one["tiles"][0]["physical_tile"], 13);
  // Stands for the parts outside the tile list, which the tile option must not touch.
  EXPECT_EQ(one["entry_points"], document["entry_points"]);
}

// Every document starts with what it is and which file it describes, in
// this order; the file is named as the user gave it.
TEST(Show, JsonDocumentStartsWithFormatAndFile) {
  PackageFile file = file_of(test::full_model(), 99);
  struct Case {
    std::string file_name;
    std::optional<std::uint32_t> tile;
  };
  // The names cover a plain one, a relative one with a space and an absolute one; none may be
  // normalised or shortened. The second case also names a tile, since the head must not depend on
  // it.
  const Case cases[] = {{"p.zeqexe", std::nullopt}, {"../out/a b.zeqexe", 12}, {"/tmp/x.zeqexe", std::nullopt}};
  for (const auto& c : cases) {
    file.path = c.file_name;
    // The ordered parser is needed because the library's default object sorts its keys, which
    // would hide the order being tested.
    const auto document = test::parse_ordered_json(format_show_json(file, c.tile));
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    // Stops the test before the iterator arithmetic below could run past the end of a shorter
    // list.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"format", "format_version", "file", "file_size"}));
    EXPECT_EQ(document["format"], "zeq-pkg show");
    EXPECT_EQ(document["format_version"], 1);
    EXPECT_EQ(document["file"], c.file_name);
    // Laid out as the JSON library lays out the same document, alone and as
    // an element of an array.
    EXPECT_EQ(format_show_json(file, c.tile), document.dump(2) + "\n");
    const std::string array = nlohmann::ordered_json::array({document}).dump(2);
    // At depth 1 the document brings neither the indent of its first line nor a final newline;
    // both come from the surrounding array, here added by hand.
    EXPECT_EQ("[\n  " + format_show_json(file, c.tile, 1) + "\n]", array);
  }
}

// Flags come as the number and as the letters the segment table shows.
TEST(Show, JsonFlagsTextBesideTheNumber) {
  // The cases show 1 as r, 2 as w and 4 as x, so 5 reads r-x. A bit outside these three, as in
  // 0x80000002, adds the full number in parentheses so that it is not lost.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "---"}, {5, "r-x"}, {3, "rw-"}, {7, "rwx"}, {0x80000002, "-w- (0x80000002)"}};
  for (const auto& [flags, text] : cases) {
    package::Application app = test::minimal_model();
    // Replaces the fixture's tiles with one, so index 0 below is sure to be this segment.
    app.tiles = {TileImage{0, 0x4c010, 0, 0, {Segment{0x4c010, 4, {}, flags}}}};
    const auto tile = test::parse_json(format_show_json(file_of(app), std::nullopt))["tiles"][0];
    EXPECT_EQ(tile["segments"][0]["flags"], flags);
    EXPECT_EQ(tile["segments"][0]["flags_text"], text);
    // Five keys: address, memory_size, data, flags and flags_text.
    EXPECT_EQ(tile["segments"][0].size(), 5u);
  }
}

// Names come from outside: bytes that are not UTF-8 become U+FFFD, so the
// document stays valid JSON; everything else is kept, escaped as JSON wants.
TEST(Show, JsonReplacesInvalidUtf8) {
  package::Application app = test::minimal_model();
  // The literal is split after \xfe because a hex escape takes in every hex digit that follows,
  // and the 1 would become part of it.
  app.compiler_version =
      "v\xff\xfe"
      "1 \"q\" \xc3\xa9\n";
  const std::string text = format_show_json(file_of(app), std::nullopt);
  // Checks the raw text: each of the two invalid bytes gives its own U+FFFD (ef bf bd), the valid
  // pair c3 a9 stays as it is, and quotes and the newline are escaped.
  EXPECT_NE(text.find("\"compiler_version\": \"v\xef\xbf\xbd\xef\xbf\xbd"
                      "1 \\\"q\\\" \xc3\xa9\\n\""),
            std::string::npos)
      << text;
  const auto document = test::parse_json(text);
  // After parsing, the escapes are undone and only the two replaced bytes differ from the input.
  EXPECT_EQ(document["compiler_version"],
            "v\xef\xbf\xbd\xef\xbf\xbd"
            "1 \"q\" \xc3\xa9\n");
}

}  // namespace
}  // namespace zeq::pkg
