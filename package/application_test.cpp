// Validation rules of the package model, one table row per rule or edge, and
// the display forms of PackageError.
#include "package/application.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/zeq21.hpp"
#include "testing/printers.hpp"

namespace zeq::package {
namespace {

// Checks Application::validate() and its batch-boundary helper against tables of models with an
// expected message, where an empty message means acceptance. Small builders make a valid model, a
// table row bends it, and the parameterized test bodies run the check and compare the whole error
// value. Many rows plant two faults at once, so the expected text fixes the order of checks as
// well as the rules: tiles present, configuration writes, tiles with their segments, bindings,
// page table, startup protocol, then host calls. Two smaller tests pin the default field values
// and the text forms of PackageError.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::size_t data_size = 0) {
  return Segment{address, memory_size, std::vector<std::uint8_t>(data_size, 0xab), 0};
}

TileImage tile(std::uint32_t physical_tile, std::vector<Segment> segments = {}) {
  return TileImage{physical_tile, zeq21::TILE_MEMORY_BASE, 0, 0, std::move(segments)};
}

// With no slices given, a binding can only fail on its name, which is what the naming rows rely
// on. The element type "u32" and the shape {1} are fixed fillers.
Binding binding(std::string name, std::vector<RegionSlice> slices = {}) {
  return Binding{std::move(name), "u32", {1}, std::move(slices)};
}

// The name "c" appears in the expected host call messages, so changing it breaks those rows. The
// invocation count stays at its default of 1, and both batch lists stay empty, which is accepted
// for any number of slices.
HostCall call(std::vector<HostSlice> inputs = {}, std::vector<HostSlice> outputs = {}) {
  HostCall c;
  c.name = "c";
  c.inputs = std::move(inputs);
  c.outputs = std::move(outputs);
  return c;
}

// A small model that passes every rule; each case breaks (or stretches) one thing.
Application valid_model() {
  Application app;
  // Tile 0 carries data for its whole segment and tile 1 carries none, so both forms count as
  // valid. Rows that add slices or segments depend on the physical tiles being 0 and 1.
  app.tiles = {tile(0, {segment(0x4c000, 0x100, 0x100)}), tile(1, {segment(0x4c000, 0x100)})};
  // The output lies at 0x58000, outside tile 0's only segment 0x4c000..0x4c100. The model still
  // has to pass, so a slice needs an existing tile and the memory window, not a segment that
  // covers it.
  app.outputs = {binding("completion", {RegionSlice{0, 0x58000, 0, 4}})};
  return app;
}

// A model with one host call over page 1 (64 bytes), command location on page 1.
Application model_with_call(HostCall c) {
  // The command offset keeps its default 0, so the command location fits the 64-byte page and a
  // row can reach the call checks without setting it.
  Application app = valid_model();
  app.host_exchange.pages = {HostPage{1, 64}};
  app.host_exchange.command_page = 1;
  app.host_exchange.calls = {std::move(c)};
  return app;
}

struct ValidationCase {
  std::string name;
  // A function rather than a finished model, so each row can bend its own copy in a few statements
  // and the model is built only when its test runs.
  std::function<Application()> model;
  // Empty: the model is valid. Otherwise the message of the Invalid error.
  std::string message;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. Failures then show the row name instead of a dump of the object.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class Validation : public testing::TestWithParam<ValidationCase> {};

// An accepted model returns early. For the rest, the ASSERT must come before result.error(),
// because reading the error of an expected that holds a value is undefined behaviour. Comparing
// with invalid_package() checks the kind of error as well as its text.
TEST_P(Validation, ReportsTheFirstViolation) {
  const ValidationCase& c = GetParam();
  const Application app = c.model();
  auto result = app.validate();
  if (c.message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), invalid_package(c.message));
  EXPECT_EQ(result.error().display(), "invalid package: " + c.message);
  // Validation never changes the model, so a second run says the same.
  EXPECT_EQ(app.validate(), result);
}

// The first field of a write is what the rows test for alignment: 0, 4 and 8 pass, while 1 and 2
// are refused. A repeated address is refused even when both writes carry the same value.
Application with_config_writes(std::vector<DeviceConfigWrite> writes) {
  Application app = valid_model();
  app.device_config_writes = std::move(writes);
  return app;
}

// Puts the segments on physical tile 7, the number in the expected messages.
Application with_segments(std::vector<Segment> segments) {
  Application app = valid_model();
  app.tiles = {tile(7, std::move(segments))};
  // The base model's output refers to tile 0, which is gone now. Left in place, it would fail the
  // binding check and spoil the rows that expect a valid model.
  app.outputs.clear();
  return app;
}

Application with_tiles(std::vector<TileImage> tiles) {
  Application app = valid_model();
  app.tiles = std::move(tiles);
  // The new list need not contain tile 0, so the output that refers to it has to go, or rows meant
  // to pass could fail on the binding.
  app.outputs.clear();
  return app;
}

// The binding is called "out", as the expected messages say. The base tiles stay, so a slice may
// name tile 0 or 1, and tile 2 serves as the unknown one.
Application with_output_slice(RegionSlice slice) {
  Application app = valid_model();
  app.outputs = {binding("out", {slice})};
  return app;
}

// Adds no host calls, so the startup protocol is not checked and a row sees only the page table
// rules. Attach order may repeat or leave out pages, but may not name one that does not exist.
Application with_pages(std::vector<HostPage> pages, std::vector<std::uint32_t> attach_order) {
  Application app = valid_model();
  app.host_exchange.pages = std::move(pages);
  app.host_exchange.attach_order = std::move(attach_order);
  return app;
}

Application with_command_offset(std::uint64_t offset) {
  Application app = model_with_call(call());
  // An 8-byte page makes the edge easy to see: the command takes 4 bytes, so offset 4 ends at 8
  // and fits, while 5 ends at 9 and does not. Offset UINT64_MAX - 2 plus 4 would wrap to 1, so the
  // row with that value catches a plain 64-bit addition.
  app.host_exchange.pages = {HostPage{1, 8}};
  app.host_exchange.command_offset = offset;
  return app;
}

Application with_input_ends(std::vector<std::uint32_t> ends) {
  // Three adjacent 4-byte slices, all inside the 64-byte page, so only the batch ends can be
  // wrong. Ends {1, 3} split them into slice 0 and slices 1 to 2.
  HostCall c = call({HostSlice{1, 0, 0, 4}, HostSlice{1, 4, 0, 4}, HostSlice{1, 8, 0, 4}});
  c.input_batch_ends = std::move(ends);
  return model_with_call(std::move(c));
}

// Rows are independent of each other, and each name becomes part of a test name. When a check is
// added or moved in validate(), the rows with two faults show which error callers now see first.
const ValidationCase VALIDATION_CASES[] = {
    {"ValidModel", valid_model, ""},
    {"DefaultHasNoTiles", [] { return Application{}; }, "application has no tiles"},
    {"NoTilesComesFirst",
     [] {
       // Plants a fault in four later groups too: an unaligned write, an empty binding name and a
       // repeated page index, all behind the missing tiles. Only the tile message may come out.
       Application app = valid_model();
       app.tiles.clear();
       app.device_config_writes = {DeviceConfigWrite{2, 0}};
       app.inputs = {binding("")};
       app.host_exchange.pages = {HostPage{1, 1}, HostPage{1, 1}};
       return app;
     },
     "application has no tiles"},

    // Device configuration writes.
    {"ConfigWritesAligned",
     [] {
       return with_config_writes({{0, 1}, {4, 2}, {8, 3}});
     },
     ""},
    {"ConfigWriteDuplicate",
     [] {
       return with_config_writes({{0, 1}, {4, 2}, {4, 3}});
     },
     "unaligned or duplicate device configuration write"},
    {"ConfigWriteDuplicateSameValue",
     [] {
       return with_config_writes({{8, 5}, {8, 5}});
     },
     "unaligned or duplicate device configuration write"},
    {"ConfigWriteUnaligned",
     [] {
       return with_config_writes({{2, 0}});
     },
     "unaligned or duplicate device configuration write"},
    {"ConfigWritesBeforeTiles",
     [] {
       Application app = with_tiles({tile(3), tile(3)});
       app.device_config_writes = {{1, 0}};
       return app;
     },
     "unaligned or duplicate device configuration write"},

    // Physical tiles.
    {"DuplicatePhysicalTile",
     [] {
       return with_tiles({tile(4), tile(5), tile(4)});
     },
     "duplicate physical tile 4"},
    {"EarlierTileSegmentBeforeDuplicate",
     [] {
       // The first tile 5 starts one byte below the window and the second repeats its number. The
       // segment error wins because a tile's segments are checked before the next tile is looked
       // at.
       return with_tiles({tile(5, {segment(0x4bfff, 4)}), tile(5)});
     },
     "invalid segment on tile 5"},
    {"EarlierTileOverlapBeforeDuplicate",
     [] {
       return with_tiles({tile(1), tile(2, {segment(0x4c000, 8), segment(0x4c004, 8)}), tile(1)});
     },
     "overlapping segments on tile 2: 0x4c000..0x4c008 and 0x4c004..0x4c00c"},
    {"FirstDuplicateInPackageOrder",
     [] {
       // Both 9 and 2 repeat, and 9 is reported because its second entry comes first in the list.
       // A search over sorted tile numbers would name 2 instead.
       return with_tiles({tile(9), tile(2), tile(9), tile(2)});
     },
     "duplicate physical tile 9"},
    {"DuplicateBeforeLaterSegment",
     [] {
       // Within one tile the number is checked before the segments, so the repeated 6 hides the
       // bad segment it carries.
       return with_tiles({tile(6), tile(6, {segment(0x4bfff, 4)})});
     },
     "duplicate physical tile 6"},

    // Segment bounds.
    {"SegmentFillsWindow", [] { return with_segments({segment(0x4c000, 0x9c000)}); }, ""},
    {"SegmentOneByteBeyondWindow", [] { return with_segments({segment(0x4c000, 0x9c001)}); },
     "invalid segment on tile 7"},
    {"SegmentBelowWindow", [] { return with_segments({segment(0x4bfff, 1)}); }, "invalid segment on tile 7"},
    {"SegmentEndsAtWindowEnd", [] { return with_segments({segment(0xe7ff0, 0x10)}); }, ""},
    {"EmptySegmentAtWindowEnd", [] { return with_segments({segment(0xe8000, 0)}); }, ""},
    {"EmptySegmentBelowWindow", [] { return with_segments({segment(0x1000, 0)}); }, "invalid segment on tile 7"},
    {"SegmentAddressOverflow", [] { return with_segments({segment(0xffffff00, 0x200)}); }, "segment address overflow"},
    {"SegmentOverflowBeforeLaterBadSegment",
     [] {
       // 0xffffff00 + 0x200 is 0x100000100, which does not fit in 32 bits. This has its own
       // message, unlike a segment that merely leaves the window, which ends at 0x4c000 + 0x9c000
       // = 0xe8000.
       return with_segments({segment(0xffffff00, 0x200), segment(0x1000, 4)});
     },
     "segment address overflow"},
    {"SegmentBadBeforeLaterOverflow",
     [] {
       return with_segments({segment(0x1000, 4), segment(0xffffff00, 0x200)});
     },
     "invalid segment on tile 7"},
    {"SegmentDataLongerThanMemory", [] { return with_segments({segment(0x4c000, 0x10, 0x11)}); },
     "invalid segment on tile 7"},
    {"SegmentDataOnEmptySegment", [] { return with_segments({segment(0x4c000, 0, 1)}); }, "invalid segment on tile 7"},
    {"SegmentDataShorterThanMemory", [] { return with_segments({segment(0x4c000, 0x10, 0x0f)}); }, ""},
    {"SegmentDataFillsMemory", [] { return with_segments({segment(0x4c000, 0x10, 0x10)}); }, ""},

    // Overlap.
    {"SegmentsTouch",
     [] {
       // Ranges are half open: the first ends at 0x4c100, exactly where the second starts, and
       // that is no overlap. The next row makes the first a byte longer and fails.
       return with_segments({segment(0x4c000, 0x100), segment(0x4c100, 0x100)});
     },
     ""},
    {"SegmentsOverlap",
     [] {
       return with_segments({segment(0x4c000, 0x101), segment(0x4c100, 0x100)});
     },
     "overlapping segments on tile 7: 0x4c000..0x4c101 and 0x4c100..0x4c200"},
    {"SegmentsOverlapReportedSorted",
     [] {
       // The segments are given in descending order, yet the message lists them by address. The
       // same holds for the next row, where equal starts are ordered by end.
       return with_segments({segment(0x4c100, 0x100), segment(0x4c000, 0x101)});
     },
     "overlapping segments on tile 7: 0x4c000..0x4c101 and 0x4c100..0x4c200"},
    {"SegmentsSameStartSortedByEnd",
     [] {
       return with_segments({segment(0x4c000, 0x200), segment(0x4c000, 0x100)});
     },
     "overlapping segments on tile 7: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
    {"SegmentsOverlapLaterPair",
     [] {
       // Sorted, the ranges are 0x4c000..0x4c100, 0x4c100..0x4c201 and 0x4c200..0x4c400. The first
       // two only touch, and the last two share the byte at 0x4c200.
       return with_segments({segment(0x4c200, 0x200), segment(0x4c000, 0x100), segment(0x4c100, 0x101)});
     },
     "overlapping segments on tile 7: 0x4c100..0x4c201 and 0x4c200..0x4c400"},
    {"SegmentInsideAnother",
     [] {
       return with_segments({segment(0x4c000, 0x1000), segment(0x4c800, 0x10)});
     },
     "overlapping segments on tile 7: 0x4c000..0x4d000 and 0x4c800..0x4c810"},
    {"EmptySegmentInsideAnother",
     [] {
       // An empty segment holds no byte, so it cannot overlap even in the middle of another. It
       // must still lie in the window, as the rows for empty segments above show.
       return with_segments({segment(0x4c000, 0x200), segment(0x4c100, 0)});
     },
     ""},
    {"OverlapOnSecondTile",
     [] {
       return with_tiles({tile(0, {segment(0x4c000, 8)}), tile(9, {segment(0x50000, 8), segment(0x50000, 8)})});
     },
     "overlapping segments on tile 9: 0x50000..0x50008 and 0x50000..0x50008"},
    {"SegmentErrorBeforeOverlapOfSameTile",
     [] {
       // The first two segments overlap, but the third is out of bounds and is reported. Bounds
       // are checked for all segments of a tile before overlaps are looked for.
       return with_segments({segment(0x4c000, 8), segment(0x4c000, 8), segment(0x1000, 4)});
     },
     "invalid segment on tile 7"},
    {"SameSegmentsOnTwoTiles",
     [] {
       return with_tiles({tile(0, {segment(0x4c000, 8)}), tile(1, {segment(0x4c000, 8)})});
     },
     ""},

    // Bindings.
    {"BindingEmptyName",
     [] {
       Application app = valid_model();
       // The message puts the name at its end, so for an empty name the expected text ends in a
       // space.
       app.inputs = {binding("")};
       return app;
     },
     "empty or duplicate binding "},
    {"OutputNamedLikeInput",
     [] {
       Application app = valid_model();
       // Inputs, outputs and weights share one set of names, so a clash with the base model's
       // output "completion" is refused.
       app.inputs = {binding("completion")};
       return app;
     },
     "empty or duplicate binding completion"},
    {"WeightNamedLikeOutput",
     [] {
       Application app = valid_model();
       app.weights = {binding("w"), binding("completion")};
       return app;
     },
     "empty or duplicate binding completion"},
    {"DuplicateInputs",
     [] {
       Application app = valid_model();
       app.inputs = {binding("x"), binding("x")};
       return app;
     },
     "empty or duplicate binding x"},
    {"BindingsInAllLists",
     [] {
       Application app = valid_model();
       app.inputs = {binding("a", {RegionSlice{1, 0x4c000, 0, 0x10}})};
       app.weights = {binding("w", {RegionSlice{0, 0xe7ffc, 0, 4}})};
       return app;
     },
     ""},
    {"SliceTooLarge",
     [] {
       // 0x100000000 is one more than a 32-bit size can hold, and is refused by size before the
       // address range is considered.
       return with_output_slice({0, 0x4c000, 0, 0x100000000});
     },
     "binding out slice is too large"},
    {"SliceAddressOverflow",
     [] {
       return with_output_slice({0, 0xffffff00, 0, 0x200});
     },
     "binding address overflow"},
    {"SliceOnUnknownTile",
     [] {
       return with_output_slice({2, 0x4c000, 0, 4});
     },
     "binding out references invalid tile memory"},
    {"SliceBelowWindow",
     [] {
       // The slice ends exactly at the window start 0x4c000 but begins 4 bytes below it, so the
       // start needs its own check.
       return with_output_slice({0, 0x4bffc, 0, 4});
     },
     "binding out references invalid tile memory"},
    {"SliceBeyondWindow",
     [] {
       return with_output_slice({0, 0xe7ffc, 0, 5});
     },
     "binding out references invalid tile memory"},
    {"SliceEndsAtWindowEnd",
     [] {
       return with_output_slice({1, 0xe7ffc, 0, 4});
     },
     ""},
    {"SliceFileOffsetIgnored",
     [] {
       // The third field is at its maximum and the model still passes, so validation must not add
       // to it or compare it with anything.
       return with_output_slice({0, 0x4c000, UINT64_MAX, 4});
     },
     ""},
    {"SliceTooLargeBeforeLaterBadSlice",
     [] {
       Application app = valid_model();
       app.outputs = {binding("b", {RegionSlice{0, 0x4c000, 0, 1ull << 40}, RegionSlice{9, 0, 0, 0}})};
       return app;
     },
     "binding b slice is too large"},
    {"SegmentErrorBeforeBindingError",
     [] {
       Application app = valid_model();
       app.tiles[1].segments.push_back(segment(0x1000, 4));
       app.inputs = {binding("")};
       return app;
     },
     "invalid segment on tile 1"},

    // Host page table.
    {"RepeatedPageIndex",
     [] {
       return with_pages({{1, 16}, {1, 16}}, {});
     },
     "invalid host page table"},
    {"AttachOrderNamesMissingPage",
     [] {
       return with_pages({{1, 16}}, {1, 9});
     },
     "invalid host page table"},
    {"EmptyPageTable", [] { return with_pages({}, {}); }, ""},
    {"AttachOrderRepeatsAndOmits",
     [] {
       return with_pages({{1, 16}, {2, 16}, {3, 0}}, {2, 2});
     },
     ""},
    {"BindingErrorBeforePageTable",
     [] {
       Application app = with_pages({{1, 16}, {1, 16}}, {});
       app.weights = {binding("")};
       return app;
     },
     "empty or duplicate binding "},

    // Startup protocol.
    {"NoCallsIgnoreCommandPage",
     [] {
       Application app = with_pages({}, {});
       // Page 42 does not exist and the offset is at its maximum, but without host calls neither
       // is looked at.
       app.host_exchange.command_page = 42;
       app.host_exchange.command_offset = UINT64_MAX;
       return app;
     },
     ""},
    {"CommandOffsetFitsPage", [] { return with_command_offset(4); }, ""},
    {"CommandOffsetBeyondPage", [] { return with_command_offset(5); }, "invalid host startup protocol"},
    {"CommandOffsetNearMaximum", [] { return with_command_offset(UINT64_MAX - 2); }, "invalid host startup protocol"},
    {"CommandPageMissing",
     [] {
       Application app = model_with_call(call());
       app.host_exchange.command_page = 2;
       return app;
     },
     "invalid host startup protocol"},
    {"PageTableBeforeStartupProtocol",
     [] {
       Application app = model_with_call(call());
       app.host_exchange.attach_order = {3};
       app.host_exchange.command_page = 3;
       return app;
     },
     "invalid host page table"},

    // Host calls.
    {"CallWithoutInvocations",
     [] {
       HostCall c = call();
       c.invocations = 0;
       return model_with_call(c);
     },
     "host call c has no invocations"},
    {"StartupProtocolBeforeCalls",
     [] {
       HostCall c = call();
       c.invocations = 0;
       Application app = model_with_call(c);
       // 61 + 4 = 65 is one byte past the 64-byte page, which is reported ahead of the call
       // without invocations.
       app.host_exchange.command_offset = 61;
       return app;
     },
     "invalid host startup protocol"},
    {"InputBatchesNone", [] { return with_input_ends({}); }, ""},
    {"InputBatchesTwo",
     [] {
       return with_input_ends({1, 3});
     },
     ""},
    {"InputBatchesOne", [] { return with_input_ends({3}); }, ""},
    {"InputBatchStartsAtZero",
     [] {
       return with_input_ends({0, 3});
     },
     "host call c has invalid input batch boundary 0"},
    {"OutputBatchBeyondSlices",
     [] {
       HostCall c = call({}, {HostSlice{1, 0, 0, 4}});
       c.output_batch_ends = {2};
       return model_with_call(c);
     },
     "host call c has invalid output batch boundary 2"},
    {"InputBatchesBeforeOutputBatches",
     [] {
       HostCall c = call({HostSlice{1, 0, 0, 4}}, {HostSlice{1, 0, 0, 4}});
       c.input_batch_ends = {0};
       c.output_batch_ends = {5};
       return model_with_call(c);
     },
     "host call c has invalid input batch boundary 0"},
    {"BatchesBeforeSlices",
     [] {
       // Page 8 does not exist and the output boundary 1 has no slice to cover. The boundary is
       // reported, so batch lists are checked before slices are resolved to pages.
       HostCall c = call({HostSlice{8, 0, 0, 4}}, {});
       c.output_batch_ends = {1};
       return model_with_call(c);
     },
     "host call c has invalid output batch boundary 1"},
    {"InvocationsBeforeBatches",
     [] {
       HostCall c = call();
       c.invocations = 0;
       c.input_batch_ends = {7};
       return model_with_call(c);
     },
     "host call c has no invocations"},
    {"SliceOnMissingPage",
     [] {
       return model_with_call(call({HostSlice{2, 0, 0, 4}}));
     },
     "host call c references missing page"},
    {"SliceEndsAtPageEnd",
     [] {
       return model_with_call(call({HostSlice{1, 60, 0, 4}}));
     },
     ""},
    {"SliceBeyondPageEnd",
     [] {
       return model_with_call(call({HostSlice{1, 61, 0, 4}}));
     },
     "host call c exceeds page bounds"},
    {"SliceSumWraps",
     [] {
       // UINT64_MAX + 2 wraps to 1, which would look like a slice well inside the page. The bounds
       // check has to hold without relying on that sum.
       return model_with_call(call({HostSlice{1, UINT64_MAX, 0, 2}}));
     },
     "host call c exceeds page bounds"},
    {"OutputSliceBeyondPage",
     [] {
       return model_with_call(call({HostSlice{1, 0, 0, 64}}, {HostSlice{1, 0, 0, 65}}));
     },
     "host call c exceeds page bounds"},
    {"InputSlicesBeforeOutputSlices",
     [] {
       // The input is one byte too long and the output names a missing page. Inputs are walked
       // first, so the bounds message wins.
       return model_with_call(call({HostSlice{1, 0, 0, 65}}, {HostSlice{3, 0, 0, 1}}));
     },
     "host call c exceeds page bounds"},
    {"LaterCallNamed",
     [] {
       Application app = model_with_call(call({HostSlice{1, 0, 0, 4}}));
       HostCall second = call({}, {HostSlice{5, 0, 0, 4}});
       second.name = "second";
       app.host_exchange.calls.push_back(second);
       return app;
     },
     "host call second references missing page"},
    {"CallNamesNeedNotBeUnique",
     [] {
       Application app = model_with_call(call());
       app.host_exchange.calls.push_back(call());
       return app;
     },
     ""},
};

INSTANTIATE_TEST_SUITE_P(Rules, Validation, testing::ValuesIn(VALIDATION_CASES),
                         [](const auto& info) { return info.param.name; });

struct BatchCase {
  std::string name;
  std::string direction;
  std::vector<std::uint32_t> ends;
  // Kept as std::size_t because one row needs a count of 2^32, one more than a 32-bit batch end
  // can express.
  std::size_t slice_count;
  std::string message;  // empty: accepted
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchEnds : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchEnds, IncreaseAndCoverEverySlice) {
  const BatchCase& c = GetParam();
  HostCall host_call;
  host_call.name = "load";
  // Calls the helper directly, with the ends and the slice count passed apart from the call. The
  // call supplies only its name "load" for the message, so huge counts can be tested without
  // building the slices.
  auto result = validate_host_batch_ends(host_call, c.direction, c.ends, c.slice_count);
  if (c.message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), invalid_package(c.message));
  }
}

// Each end is one past the last slice of its batch, so ends must start above 0, rise strictly and
// finish at the slice count. {2, 2, 3} fails on the second 2, {1, 4} on 4 out of 3 slices, and {1,
// 2} leaves slice 2 uncovered. An empty list is accepted with or without slices.
const BatchCase BATCH_CASES[] = {
    {"EmptyWithSlices", "input", {}, 3, ""},
    {"EmptyWithoutSlices", "output", {}, 0, ""},
    {"TwoBatches", "input", {1, 3}, 3, ""},
    {"OneBatch", "input", {3}, 3, ""},
    {"EverySliceABatch", "output", {1, 2, 3}, 3, ""},
    {"StartsAtZero", "input", {0, 3}, 3, "host call load has invalid input batch boundary 0"},
    {"Repeats", "input", {2, 2, 3}, 3, "host call load has invalid input batch boundary 2"},
    {"Decreases", "output", {2, 1, 3}, 3, "host call load has invalid output batch boundary 1"},
    {"BeyondSlices", "input", {1, 4}, 3, "host call load has invalid input batch boundary 4"},
    {"ShortOfSlices", "input", {1, 2}, 3, "host call load input batches cover 2 of 3 slices"},
    {"NoSlicesToBatch", "output", {1}, 0, "host call load has invalid output batch boundary 1"},
    {"LargeCountCovered", "input", {UINT32_MAX}, UINT32_MAX, ""},
    {"CountBeyondEnds",
     "output",
     {UINT32_MAX},
     std::size_t{UINT32_MAX} + 1,
     "host call load output batches cover 4294967295 of 4294967296 slices"},
};

INSTANTIATE_TEST_SUITE_P(Rules, BatchEnds, testing::ValuesIn(BATCH_CASES),
                         [](const auto& info) { return info.param.name; });

TEST(ApplicationDefaults, MatchTheDocumentedModel) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty() && app.device_config_writes.empty());
  const HostExchange& exchange = app.host_exchange;
  EXPECT_EQ(exchange.startup_mark, 0u);
  EXPECT_EQ(exchange.command_page, 0u);
  EXPECT_EQ(exchange.command_offset, 0u);
  EXPECT_TRUE(exchange.pages.empty() && exchange.attach_order.empty() && exchange.calls.empty());
  EXPECT_EQ(HostCall{}.invocations, 1u);
  // The rows above write addresses as plain numbers, such as 0xe7ffc for the last word of the
  // window. If the layout changes, this test points at the cause of their failures.
  EXPECT_EQ(zeq21::TILE_MEMORY_BASE, 0x4c000u);
  EXPECT_EQ(zeq21::TILE_MEMORY_SIZE, 0x9c000u);
}

struct ErrorFormCase {
  std::string name;
  PackageError error;
  std::string display;
  std::vector<std::string> causes;
  std::string printed;  // as testing/printers.hpp shows it
};

void PrintTo(const ErrorFormCase& c, std::ostream* os) { *os << c.name; }

class ErrorForms : public testing::TestWithParam<ErrorFormCase> {};

// Checks three views of one error: the display text with its prefix, the list of causes, and the
// form shown in test failures. An Invalid error has no causes, while a Capnp error gives its
// message as the single cause. The printed form escapes quotes inside the message.
TEST_P(ErrorForms, DisplayCausesAndDebug) {
  const ErrorFormCase& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.causes(), c.causes);
  EXPECT_EQ(::testing::PrintToString(c.error), c.printed);
}

INSTANTIATE_TEST_SUITE_P(PackageError, ErrorForms,
                         testing::Values(ErrorFormCase{"Invalid",
                                                       invalid_package("application has no tiles"),
                                                       "invalid package: application has no tiles",
                                                       {},
                                                       "Invalid(\"application has no tiles\")"},
                                         ErrorFormCase{
                                             "Capnp",
                                             capnp_error("package write failed: No space left on device"),
                                             "Cap'n Proto error: package write failed: No space left on device",
                                             {"package write failed: No space left on device"},
                                             "Capnp(\"package write failed: No space left on device\")"},
                                         ErrorFormCase{"DebugEscapesQuotes",
                                                       invalid_package("empty or duplicate binding \"x\""),
                                                       "invalid package: empty or duplicate binding \"x\"",
                                                       {},
                                                       "Invalid(\"empty or duplicate binding \\\"x\\\"\")"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zeq::package
