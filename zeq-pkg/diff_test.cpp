// zeq-pkg diff on models: one case per kind of difference, the matching of
// named parts, the merging of tile differences and the JSON form.
#include "zeq-pkg/diff.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "device/zeq21.hpp"
#include "testing/json.hpp"
#include "testing/model_fixtures.hpp"

namespace zeq::pkg {
namespace {

using package::Application;
using package::Segment;
using package::TileImage;

// Four tiles of the shape the build writes, plus every other kind of record.
// The runtime segments are alike but for one byte, which the build would
// patch per tile.
Application base_model() {
  Application app = test::full_model();
  app.tiles.clear();
  // Index and physical number agree in this model, so the cases below can reach tile t as
  // tiles[t]. A case that erases or reorders tiles loses that.
  for (std::uint32_t t = 0; t < 4; ++t) {
    // After the tile number come the entry address 0x0004c010, a command address of 0 and the
    // diagnostic address 0x00058000. The last segment has 4 data bytes in 0x6e0 (1760) bytes of
    // memory, so a case can lengthen its data without touching its memory size.
    app.tiles.push_back(TileImage{t,
                                  zeq21::ENTRY_ADDRESS,
                                  0,
                                  zeq21::COMPLETION_ADDRESS,
                                  {Segment{zeq21::ENTRY_ADDRESS, 8, test::pattern(8, 1), 5},
                                   Segment{zeq21::RUNTIME_START, 64, test::pattern(64, 2), 5},
                                   Segment{zeq21::COMPLETION_ADDRESS, 0x6e0, {0, 0, 0, 0}, 3}}});
  }
  // Byte 4 of the runtime segment becomes the tile's own number. A difference whose shown bytes
  // include it cannot merge across tiles; one that starts after it can.
  for (auto& tile : app.tiles) tile.segments[1].data[4] = static_cast<std::uint8_t>(tile.physical_tile);
  // A region slice is tile, address, file offset, size: this one reads "tile 0:
  // 0x00070000-0x0007000c (12 bytes), file offset 0x10" in the expected lines.
  app.inputs[0].slices = {package::RegionSlice{0, 0x70000, 16, 12}};
  app.outputs[0].slices = {package::RegionSlice{0, 0x58000, 0, 4}};
  app.weights[1].slices = {};
  return app;
}

// The application is taken by value, so callers keep their model. Two files made with the default
// size cannot differ in "file size", which keeps that line out of the cases.
PackageFile as_file(Application application, std::uint64_t size = 1000) {
  return PackageFile{"p.zeqexe", size, std::move(application)};
}

// Runs both steps, compare and format, on packages of equal size. Tests that need different file
// sizes call compare themselves.
std::string differences(const Application& a, const Application& b) {
  return format_differences(compare(as_file(a), as_file(b)));
}

// One row of the table: change_b edits a copy of the base model, and lines is the complete text
// expected from the diff, so an extra, missing or reordered line fails the case.
struct DiffCase {
  std::string name;
  std::function<void(Application&)> change_b;
  std::string lines;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter by its name;
// otherwise it would dump the bytes of the struct.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class Diff : public testing::TestWithParam<DiffCase> {};

TEST_P(Diff, ReportsEachDifference) {
  const Application a = base_model();
  Application b = a;
  GetParam().change_b(b);
  EXPECT_EQ(differences(a, b), GetParam().lines);
}

const DiffCase DIFF_CASES[] = {
    {"Nothing", [](Application&) {}, ""},
    {"CompilerVersion", [](Application& b) { b.compiler_version = "0.2.0"; },
     "compiler version: 9.8.7-test -> 0.2.0\n"},
    {"BindingFields",
     [](Application& b) {
       // Properties are expected in a fixed order: dtype, shape, the slices both sides have, then
       // the slice count, whatever the order of the edits here.
       b.inputs[0].dtype = "f16";
       b.inputs[0].shape = {2, 3};
       b.inputs[0].slices[0].size = 8;
       // The second slice has no partner in A, so it shows up only as "slice count: 1 -> 2", not
       // as a line of its own.
       b.inputs[0].slices.push_back(package::RegionSlice{1, 0x70000, 28, 12});
     },
     "input in0: dtype: f32 -> f16\n"
     "input in0: shape: [2, 3, 4] -> [2, 3]\n"
     "input in0: slice 0: tile 0: 0x00070000-0x0007000c (12 bytes), file offset 0x10 -> "
     "tile 0: 0x00070000-0x00070008 (8 bytes), file offset 0x10\n"
     "input in0: slice count: 1 -> 2\n"},
    {"BindingsMatchedByName",
     [](Application& b) {
       // Swapping two weights must print nothing, because bindings are paired by name and not by
       // position. The renamed output, by contrast, becomes one binding lost and another gained.
       std::swap(b.weights[0], b.weights[1]);
       b.outputs[0].name = "done";
     },
     "output completion: only in A\n"
     "output done: only in B\n"},
    {"EntryPoints",
     [](Application& b) {
       // Entry points pair by name too: "run" stays and gets a line per changed field, while
       // replacing "other" by "third" gives one line for each side.
       b.entry_points[0].command = 1;
       b.entry_points[0].external_syncs = 4;
       b.entry_points.pop_back();
       b.entry_points.push_back(package::EntryPoint{"third", 0, 0});
     },
     "entry point run: command: 0 -> 1\n"
     "entry point run: external syncs: 0 -> 4\n"
     "entry point other: only in A\n"
     "entry point third: only in B\n"},
    {"HostExchange",
     [](Application& b) {
       auto& e = b.host_exchange;
       e.startup_mark = 1;
       e.command_offset = 16;
       e.attach_order = {2};
       e.pages[0].size = 128;
       // Host pages are identified by page number, so page 9 is new in B while page 2 is reported
       // with its changed size.
       e.pages.push_back(package::HostPage{9, 8});
       e.calls[0].invocations = 3;
       e.calls[0].phases = 4;
       e.calls[0].command = 5;
       e.calls[0].input_batch_ends = {3};
       // An emptied list must still give a readable value, hence "1 -> none" in the expected line.
       e.calls[0].output_batch_ends = {};
       e.calls[0].outputs[0].page_offset = 0;
       // Dropping the last input changes only the count, 3 to 2; the inputs that remain are equal
       // and stay silent.
       e.calls[0].inputs.pop_back();
       // A call's name is its identity: the renamed call is "second" only in A and "later" only in
       // B, with no comparison of its fields.
       e.calls[1].name = "later";
     },
     "host exchange: startup mark: 0xdeadbeef -> 0x1\n"
     "host exchange: command word: page 2 + 0x8 -> page 2 + 0x10\n"
     "host exchange: attach order: 5, 2, 5 -> 2\n"
     "host page 2: size: 64 bytes -> 128 bytes\n"
     "host page 9: only in B\n"
     "host call first: command: 17 -> 5\n"
     "host call first: phases: 3 -> 4\n"
     "host call first: invocations: 2 -> 3\n"
     "host call first: input batch ends: 1, 3 -> 3\n"
     "host call first: output batch ends: 1 -> none\n"
     "host call first: input count: 3 -> 2\n"
     "host call first: output 0: page 2 + 0x20 (32 bytes), file offset 0x4 -> "
     "page 2 + 0x0 (32 bytes), file offset 0x4\n"
     "host call second: only in A\n"
     "host call later: only in B\n"},
    {"ConfigurationWrites",
     [](Application& b) {
       b.device_config_writes[1].value = 0;
       // The offset is what identifies a write. Moving the first one from 0 to 8 therefore reads
       // as one write gone and another added, not as a changed offset.
       b.device_config_writes[0].offset = 8;
     },
     "device configuration write 0x0: only in A\n"
     "device configuration write 0x4: value: 0xffffffff -> 0x0\n"
     "device configuration write 0x8: only in B\n"},
    {"TilesInOnePackageOnly",
     [](Application& b) {
       b.tiles.erase(b.tiles.begin() + 1);
       // The last tile is copied and then renumbered, twice, giving tiles 7 and 8. With tile 1
       // erased the count is 4 - 1 + 2 = 5. Tiles without a partner get no segment lines, and
       // neighbours share one label, "tiles 7-8".
       b.tiles.push_back(b.tiles.back());
       b.tiles.back().physical_tile = 7;
       b.tiles.push_back(b.tiles.back());
       b.tiles.back().physical_tile = 8;
     },
     "tile count: 4 -> 5\n"
     "tile 1: only in A\n"
     "tiles 7-8: only in B\n"},
    {"OneByteOnEveryTile",
     [](Application& b) {
       // Flipping a bit changes the byte whatever it held. Offset 40 is address 0x0004c018 + 0x28
       // = 0x0004c040, and the byte goes from 1a to 1b on all four tiles, so one line covers them.
       for (auto& tile : b.tiles) tile.segments[1].data[40] ^= 1;
     },
     "tiles 0-3: segment 0x0004c018: 1 byte differs, first at 0x0004c040: 1a -> 1b\n"},
    // The patched byte differs from tile to tile, so each tile has its own line.
    {"PatchedByteOnEveryTile",
     [](Application& b) {
       // The new value is the same everywhere, but the old ones are 00 to 03, and differences
       // merge only when both sides agree.
       for (auto& tile : b.tiles) tile.segments[1].data[4] = 0xee;
     },
     "tile 0: segment 0x0004c018: 1 byte differs, first at 0x0004c01c: 00 -> ee\n"
     "tile 1: segment 0x0004c018: 1 byte differs, first at 0x0004c01c: 01 -> ee\n"
     "tile 2: segment 0x0004c018: 1 byte differs, first at 0x0004c01c: 02 -> ee\n"
     "tile 3: segment 0x0004c018: 1 byte differs, first at 0x0004c01c: 03 -> ee\n"},
    // From the first differing byte to the last, at most 16 of them.
    {"ManyBytesShownInPart",
     [](Application& b) {
       for (auto& tile : b.tiles) {
         tile.segments[1].data[10] = 0;
         // On tile 0 the differing bytes span offsets 10 to 25, exactly 16 bytes, so they are
         // shown whole without "...". On the other tiles the span is 10 to 40, 31 bytes, and is
         // cut after 16: the second change at offset 40 is counted but not visible.
         tile.segments[1].data[tile.physical_tile == 0 ? 25 : 40] = 0;
       }
     },
     "tile 0: segment 0x0004c018: 2 bytes differ, first at 0x0004c022: "
     "484f565d646b727980878e959ca3aab1 -> 004f565d646b727980878e959ca3aa00\n"
     "tiles 1-3: segment 0x0004c018: 2 bytes differ, first at 0x0004c022: "
     "484f565d646b727980878e959ca3aab1... -> 004f565d646b727980878e959ca3aab1...\n"},
    {"BytesOnSomeTiles",
     [](Application& b) {
       for (std::uint32_t t : {0u, 2u, 3u}) {
         b.tiles[t].segments[1].data[8] ^= 1;
         b.tiles[t].segments[1].data[9] ^= 1;
       }
       // This line is expected after the merged one although its segment has the lower address:
       // the merged difference already begins at tile 0.
       b.tiles[3].segments[0].data[0] ^= 1;
     },
     "tiles 0, 2-3: segment 0x0004c018: 2 bytes differ, first at 0x0004c020: 3a41 -> 3b40\n"
     "tile 3: segment 0x0004c010: 1 byte differs, first at 0x0004c010: 01 -> 00\n"},
    {"TileAndSegmentFields",
     [](Application& b) {
       auto& tile = b.tiles[2];
       tile.entry_point = 0x4c018;
       tile.command_address = 0x58004;
       tile.diagnostic_address = 0;
       tile.segments[2].memory_size = 0x700;
       tile.segments[2].flags = 7;
       // Memory past a segment's data counts as zero, so four more zero bytes change the data size
       // from 4 to 8 without producing a line about differing bytes.
       tile.segments[2].data = {0, 0, 0, 0, 0, 0, 0, 0};  // the same memory contents
       // The cut bytes sat at offsets 60 to 63 and now compare as zero: first difference at
       // 0x0004c018 + 0x3c = 0x0004c054, a6adb4bb against 00000000.
       tile.segments[1].data.resize(60);                  // four nonzero bytes gone
       // Erasing the first segment shifts the others down by one, so it has to follow the edits
       // above that pick segments by index.
       tile.segments.erase(tile.segments.begin());
       tile.segments.push_back(Segment{0x60000, 4, {1}, 3});
     },
     "tile 2: entry address: 0x0004c010 -> 0x0004c018\n"
     "tile 2: command address: 0x00000000 -> 0x00058004\n"
     "tile 2: diagnostic address: 0x00058000 -> 0x00000000\n"
     "tile 2: segment 0x0004c010: only in A\n"
     "tile 2: segment 0x0004c018: data size: 64 -> 60\n"
     "tile 2: segment 0x0004c018: 4 bytes differ, first at 0x0004c054: a6adb4bb -> 00000000\n"
     "tile 2: segment 0x00058000: memory size: 1760 -> 1792\n"
     "tile 2: segment 0x00058000: data size: 4 -> 8\n"
     "tile 2: segment 0x00058000: flags: rw- -> rwx\n"
     "tile 2: segment 0x00060000: only in B\n"},
};

// The case name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Diff, Diff, testing::ValuesIn(DIFF_CASES), [](const auto& info) { return info.param.name; });

// Checks the order of package-wide differences: file size, compiler version, tile count, then the
// tiles missing on one side.
TEST(DiffHeader, FileSizeAndTileCountComeFirst) {
  Application b = base_model();
  b.tiles.pop_back();
  b.compiler_version = "x";
  EXPECT_EQ(format_differences(compare(as_file(base_model(), 1000), as_file(b, 900))),
            "file size: 1000 -> 900\n"
            "compiler version: 9.8.7-test -> x\n"
            "tile count: 4 -> 3\n"
            "tile 3: only in A\n");
}

// Empty segments may share an address; they pair up in order.
TEST(DiffSegments, RepeatedAddressesPairInOrder) {
  // The two added segments are empty and share address 0x00060000; only their flags, r-- and rw-,
  // tell them apart.
  Application a = base_model();
  a.tiles[0].segments.push_back(Segment{0x60000, 0, {}, 1});
  a.tiles[0].segments.push_back(Segment{0x60000, 0, {}, 3});
  Application b = a;
  b.tiles[0].segments.back().flags = 5;
  // The line must start from rw-, which shows that the second segment was paired with the second.
  // Pairing it with the first would give r-- instead.
  EXPECT_EQ(differences(a, b), "tile 0: segment 0x00060000: flags: rw- -> r-x\n");
  // With one segment left in B, the first pair still matches and the second one of A remains
  // without a partner.
  b.tiles[0].segments.pop_back();
  EXPECT_EQ(differences(a, b), "tile 0: segment 0x00060000: only in A\n");
}

// Tile order inside the package does not matter; physical numbers do.
TEST(DiffTiles, MatchedByPhysicalTile) {
  Application a = base_model();
  Application b = a;
  std::reverse(b.tiles.begin(), b.tiles.end());
  EXPECT_EQ(differences(a, b), "");
  // B is still reversed here, yet the tiles must merge into the ascending range 0-3.
  for (auto& tile : b.tiles) tile.segments[1].data[0] ^= 0xff;
  EXPECT_EQ(differences(a, b), "tiles 0-3: segment 0x0004c018: 1 byte differs, first at 0x0004c018: 02 -> fd\n");
}

// The diff document as text.
std::string format_differences_json(std::span<const Difference> differences, std::string_view file_a,
                                    std::string_view file_b) {
  std::string text;
  Output out(text);
  write_differences_json(out, differences, file_a, file_b);
  return text;
}

TEST(DiffJson, OneRecordPerLine) {
  Application b = base_model();
  b.compiler_version = "0.2.0";
  // Skipping tile 2 splits the merged tiles into two ranges, [0, 1] and [3, 3]; a single tile is
  // written as a range from itself to itself.
  for (std::uint32_t t : {0u, 1u, 3u}) b.tiles[t].segments[1].data[0] ^= 1;
  const auto found = compare(as_file(base_model()), as_file(b));
  const std::string text = format_differences_json(found, "a.zeqexe", "b.zeqexe");
  const auto document = test::parse_json(text);
  // Laid out as the JSON library lays out the same document.
  EXPECT_EQ(text, test::parse_ordered_json(text).dump(2) + "\n");
  // This comparison covers the values, while the text comparison before it covers layout and
  // member order.
  EXPECT_EQ(document, test::parse_json(R"({
    "format": "zeq-pkg diff", "format_version": 1, "files": ["a.zeqexe", "b.zeqexe"],
    "differences": [
      {"tiles": [], "subject": "compiler version", "aspect": "", "before": "9.8.7-test", "after": "0.2.0"},
      {"tiles": [[0, 1], [3, 3]], "subject": "segment 0x0004c018",
       "aspect": "1 byte differs, first at 0x0004c018", "before": "02", "after": "03"}
  ]})"));
  // Equal packages still yield a full document with an empty "differences" array, and paths appear
  // as given, spaces included.
  EXPECT_EQ(test::parse_json(format_differences_json({}, "x", "../y z")),
            test::parse_json(R"({"format": "zeq-pkg diff", "format_version": 1, "files": ["x", "../y z"],
                                      "differences": []})"));
}

// The document starts with what it is and the two files, in this order.
TEST(DiffJson, LeadingMembers) {
  // The ordered parse keeps members as they stand in the text; the JSON library's default object
  // sorts its keys and would hide a wrong order.
  const auto document = test::parse_ordered_json(format_differences_json({}, "old.zeqexe", "new.zeqexe"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "format_version", "files", "differences"}));
  EXPECT_EQ(format_differences_json({}, "old.zeqexe", "new.zeqexe"), document.dump(2) + "\n");
}

// Every change names its subject and has both sides as separate values.
struct JsonCase {
  std::string name;
  std::function<void(Application&)> change_b;
  nlohmann::json first;  // the first difference
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class DiffJsonChange : public testing::TestWithParam<JsonCase> {};

// Only the first difference is compared, so a case's edit must bring the one it is about to the
// front.
TEST_P(DiffJsonChange, SubjectBeforeAndAfter) {
  Application b = base_model();
  GetParam().change_b(b);
  const auto document = test::parse_json(format_differences_json(compare(as_file(base_model()), as_file(b)), "a", "b"));
  // Stops the test with a plain failure when nothing was found, before the first element is read.
  ASSERT_FALSE(document.at("differences").empty());
  EXPECT_EQ(nlohmann::json(document.at("differences").at(0)), GetParam().first);
}

// An empty tile list is spelled nlohmann::json::array() because empty braces do not make an array
// in this library. Elsewhere nested braces do: {{3, 3}} is [[3, 3]].
const JsonCase JSON_CASES[] = {
    {"TileCount",
     [](Application& b) { b.tiles.pop_back(); },
     {{"tiles", nlohmann::json::array()}, {"subject", "tile count"}, {"aspect", ""}, {"before", "4"}, {"after", "3"}}},
    {"BindingDtype",
     [](Application& b) { b.inputs[0].dtype = "u8"; },
     {{"tiles", nlohmann::json::array()},
      {"subject", "input in0"},
      {"aspect", "dtype"},
      {"before", "f32"},
      {"after", "u8"}}},
    {"OnlyInA",
     [](Application& b) { b.entry_points.pop_back(); },
     {{"tiles", nlohmann::json::array()},
      {"subject", "entry point other"},
      {"aspect", ""},
      {"before", "present"},
      {"after", "absent"}}},
    {"OnlyInB",
     [](Application& b) {
       b.host_exchange.pages.push_back(package::HostPage{9, 8});
     },
     {{"tiles", nlohmann::json::array()},
      {"subject", "host page 9"},
      {"aspect", ""},
      {"before", "absent"},
      {"after", "present"}}},
    {"TileAddress",
     [](Application& b) { b.tiles[3].entry_point = 0x4c018; },
     {{"tiles", {{3, 3}}},
      {"subject", "entry address"},
      {"aspect", ""},
      {"before", "0x0004c010"},
      {"after", "0x0004c018"}}},
    {"SegmentFlags",
     [](Application& b) {
       // Flags 1 leaves read alone, "r--". The same change on every tile gives one record with the
       // range [0, 3].
       for (auto& tile : b.tiles) tile.segments[2].flags = 1;
     },
     {{"tiles", {{0, 3}}},
      {"subject", "segment 0x00058000"},
      {"aspect", "flags"},
      {"before", "rw-"},
      {"after", "r--"}}},
    {"Slice",
     [](Application& b) { b.outputs[0].slices[0].size = 8; },
     {{"tiles", nlohmann::json::array()},
      {"subject", "output completion"},
      {"aspect", "slice 0"},
      {"before", "tile 0: 0x00058000-0x00058004 (4 bytes), file offset 0x0"},
      {"after", "tile 0: 0x00058000-0x00058008 (8 bytes), file offset 0x0"}}},
};

INSTANTIATE_TEST_SUITE_P(DiffJson, DiffJsonChange, testing::ValuesIn(JSON_CASES),
                         [](const auto& info) { return info.param.name; });

// Tiles that one package lacks: the subject is "tile"; the text names them
// by their label alone.
TEST(DiffJson, TilesInOnePackageOnly) {
  Application b = base_model();
  // The end of the erased range is exclusive, so tiles 1 and 2 go and tiles 0 and 3 stay.
  b.tiles.erase(b.tiles.begin() + 1, b.tiles.begin() + 3);
  const auto found = compare(as_file(base_model()), as_file(b));
  // The two differences are the tile count, 4 to 2, and the missing tiles. The assertion must come
  // before found[1] is read.
  ASSERT_EQ(found.size(), 2u);
  // Equality covers every field, including the presence, which the text form turns into "only in
  // A".
  EXPECT_EQ(found[1], (Difference{{1, 2}, "tile", "", "present", "absent", Presence::OnlyInA}));
  // Leaves out the tile count line, so that only the label form of the missing tiles is compared.
  EXPECT_EQ(format_differences(std::span(found).subspan(1)), "tiles 1-2: only in A\n");
}

}  // namespace
}  // namespace zeq::pkg
