// zeq-pkg run on models: tiles that park, trap or run out of steps, outputs
// read through their slices and shown by dtype, the first failure in
// physical order, tracing, and the JSON document.
#include "zeq-pkg/run.hpp"

#include <sched.h>

#include "zeq-pkg/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "package/reader.hpp"
#include "package/sink.hpp"
#include "support/bytes.hpp"
#include "support/report.hpp"
#include "testing/json.hpp"
#include "testing/model_fixtures.hpp"
#include "testing/printers.hpp"

namespace zeq::pkg {
namespace {

using package::Binding;
using package::Segment;
using package::TileImage;
using Json = nlohmann::ordered_json;

// The run's text and JSON forms as strings.
std::string format_run(const PackageRun& run) {
  std::string text;
  Output out(text);
  write_run(out, run);
  return text;
}

std::string format_run_json(const PackageRun& run, std::string_view file_name, std::size_t depth = 0) {
  std::string text;
  Output out(text);
  write_run_json(out, run, file_name, depth);
  return text;
}

// The library's layout of a document, as json.hpp describes it.
std::string dump(const Json& document) { return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Tiles in these tests start running here, so pc values in the expected reports count from it: the
// fourth instruction lies at 0x4c010 + 12 = 0x4c01c, which the JSON form writes as 311324.
constexpr std::uint32_t CODE = 0x4c010;
// The address where each tile's data segment starts. The store goes to DATA + 4, so the four
// initial bytes at DATA keep their values and can be told apart from what the code wrote.
constexpr std::uint32_t DATA = 0x58000;

// Unwraps an encoded instruction. An encoding that fails is recorded as a test failure and becomes
// 0, so the helpers that build code need no error path of their own.
std::uint32_t word(codegen::Word encoded) {
  EXPECT_TRUE(encoded.has_value());
  return encoded.value_or(0);
}

// Stores `value` at DATA + 4 and parks: 4 instructions.
std::vector<std::uint32_t> store_and_park(std::uint32_t value) {
  // m1 holds the base address and m2 the value. The store's immediate 1 counts words, so it writes
  // DATA + 4, as the trace's [0x00058004] shows. The last instruction is the fourth word, at CODE
  // + 12, and branches to that same address, which is what the emulator reports as parked. Adding
  // or removing an instruction before it moves it off its own target, and the tile would no longer
  // park there.
  return {word(codegen::encode_setzi_m(1, DATA)), word(codegen::encode_setzi_m(2, value)),
          word(codegen::encode_st32_m_immediate(2, 1, 15, 1)), word(codegen::encode_brz_m_immediate(15, CODE + 12))};
}

// Builds a tile with one code and one data segment. The size is taken before the bytes are moved
// into the segment, because the vector must not be relied on afterwards.
TileImage tile(std::uint32_t number, const std::vector<std::uint32_t>& code) {
  std::vector<std::uint8_t> bytes = le32_bytes(code);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  // The data segment declares 16 bytes but supplies four. The rest read back as zero, which the
  // expected outputs below count on: two bytes at DATA + 8 show as 00 00.
  return TileImage{number,
                   CODE,
                   0,
                   DATA,
                   {Segment{CODE, size, std::move(bytes), zeq21::CODE_SEGMENT_FLAGS},
                    Segment{DATA, 16, {0x11, 0x22, 0x33, 0x44}, zeq21::DATA_SEGMENT_FLAGS}}};
}

// The model written as a package file and read back, as zeq-pkg run reads one.
PackageFile package_file(const package::Application& application) {
  package::MemorySink sink;
  // Going through the writer and the reader means the tests run what a package file can hold, not
  // just the model built in memory. The expectations do not end the test: if reading fails, an
  // empty application stands in and the caller's own checks go on.
  EXPECT_TRUE(application.write(sink).has_value());
  auto read = test::read_application(sink.bytes);
  EXPECT_TRUE(read.has_value()) << read.error();
  return PackageFile{"p.zeqexe", sink.bytes.size(), read ? std::move(*read) : package::Application{}};
}

// Tiles 2, 0, 1 (stored out of order) storing 30, 10, 20, and two outputs:
// words from tiles 0 and 1, and bytes from tile 2 with a slice that crosses
// the stored word.
PackageFile three_tiles() {
  package::Application application;
  // Tile 2 stores 0x30, which is 48 in decimal: it shows as the byte 30 in the text form and as 48
  // in the JSON form. The other two values are plain decimal.
  application.tiles = {tile(2, store_and_park(0x30)), tile(0, store_and_park(10)), tile(1, store_and_park(20))};
  // The sum lists tile 1's slice before tile 0's, so its value reads 20, 10 and not in tile order.
  // The raw slice covers DATA + 2 up to DATA + 8: the last two initial bytes, 33 44, then the
  // stored word 30 00 00 00.
  application.outputs = {
      Binding{"sum", "u32", {2}, {{1, DATA + 4, 0, 4}, {0, DATA + 4, 4, 4}}},
      Binding{"raw", "f32", {1}, {{2, DATA + 2, 0, 6}}},
  };
  return package_file(application);
}

// Runs a package that is expected to run, and returns an empty result after recording a failure.
// The outputs in the result point to bindings inside `file`, so the caller must keep the package
// alive for as long as it formats them.
PackageRun run(const PackageFile& file, RunRequest request = {}) {
  auto result = run_package(file, request);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? std::move(*result) : PackageRun{};
}

TEST(Run, EveryTileParks) {
  const PackageFile file = three_tiles();
  const PackageRun result = run(file);
  ASSERT_EQ(result.tiles.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.tiles[i].physical_tile, i) << "physical order";
    EXPECT_EQ(result.tiles[i].state, emulator::TileState::Parked);
  }
  EXPECT_EQ(first_failure(result), std::nullopt);
  // Three tiles of four instructions each make the 12 executed, the parking branch included.
  EXPECT_EQ(format_run(result),
            "Tiles run:              3\n"
            "Parked:                 3\n"
            "Trapped:                0\n"
            "Out of steps:           0\n"
            "Instructions executed:  12\n"
            "\n"
            "Outputs (2):\n"
            "  sum: u32 [2] = 20, 10\n"
            "  raw: f32 [1] = 33 44 30 00 00 00\n");
  // Both sides are parsed, so this compares content and not spacing. The raw bytes 33 44 30 are
  // 51, 68 and 48 in decimal; an f32 output is not turned into floating-point numbers.
  EXPECT_EQ(test::parse_json(format_run_json(result, "p.zeqexe")),
            test::parse_json(R"({"format": "zeq-pkg run", "format_version": 1, "file": "p.zeqexe",
              "tiles": [
              {"physical_tile": 0, "state": "parked", "steps": 4, "pc": 311324,
               "reason": "parked by the branch to itself at 0x0004c01c"},
              {"physical_tile": 1, "state": "parked", "steps": 4, "pc": 311324,
               "reason": "parked by the branch to itself at 0x0004c01c"},
              {"physical_tile": 2, "state": "parked", "steps": 4, "pc": 311324,
               "reason": "parked by the branch to itself at 0x0004c01c"}],
              "outputs": {"sum": [20, 10], "raw": [51, 68, 48, 0, 0, 0]}})"));
}

TEST(Run, OneTile) {
  const PackageFile file = three_tiles();
  // Tile 1 holds one of the two slices of sum, yet the output counts as not read: a value missing
  // any slice is dropped whole, and just the tiles that did not run are named.
  const PackageRun result = run(file, {.tile = 1});
  ASSERT_EQ(result.tiles.size(), 1u);
  EXPECT_EQ(result.tiles[0].physical_tile, 1u);
  EXPECT_EQ(format_run(result),
            "Tiles run:              1\n"
            "Parked:                 1\n"
            "Trapped:                0\n"
            "Out of steps:           0\n"
            "Instructions executed:  4\n"
            "\n"
            "Outputs (2):\n"
            "  sum: u32 [2] (not read: tile 0 not run)\n"
            "  raw: f32 [1] (not read: tile 2 not run)\n");
  EXPECT_EQ(test::parse_json(format_run_json(result, "p.zeqexe")).at("outputs"),
            test::parse_json(R"({"sum": null, "raw": null})"));

  // Asking for a tile the package lacks is an error that names the package and its tile range, not
  // a run of zero tiles.
  const auto missing = run_package(file, {.tile = 3});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().messages, std::vector<std::string>{"p.zeqexe has no physical tile 3 (it has tiles 0-2)"});
}

// The trace lines a run sends to its sink.
struct TraceLines {
  std::string text;
  TraceSink sink(emulator::TraceFlow flow = emulator::TraceFlow::Continue) {
    // The sink captures `this`, so the TraceLines object must stay in place until the run is over.
    // The line is added before `flow` is returned, so the step that stops a run is recorded too.
    return [this, flow](const emulator::TraceStep& step) {
      text += emulator::trace_line(step) + "\n";
      return flow;
    };
  }
};

TEST(Run, Trace) {
  const PackageFile file = three_tiles();
  TraceLines lines;
  const PackageRun result = run(file, {.tile = 0, .trace = lines.sink()});
  EXPECT_EQ(lines.text,
            "0x0004c010  19158000  setzi m1, 0x58000           m1 = 0x58000\n"
            "0x0004c014  1920000a  setzi m2, 0xa               m2 = 0xa\n"
            "0x0004c018  4f12f001  st32  m2, m1, m15, 1        [0x00058004] = 0xa\n"
            "0x0004c01c  13f13007  brz   m15, 0x4c01c          parked\n");
  EXPECT_TRUE(format_run(result).starts_with("Tiles run:              1\n"));

  // With no tile number the request covers three tiles, so run_package refuses it instead of
  // mixing their steps in one trace.
  const auto several = run_package(file, {.trace = lines.sink()});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().messages,
            std::vector<std::string>{"--trace follows one tile: name it with --tile N (p.zeqexe has 3 tiles)"});

  // A package of one tile needs no tile number.
  package::Application single;
  // The lone tile has number 2, so the run must find it by its being the one tile of the package
  // and not by assuming number 0.
  single.tiles = {tile(2, store_and_park(0x30))};
  TraceLines alone;
  run(package_file(single), {.trace = alone.sink()});
  EXPECT_EQ(std::count(alone.text.begin(), alone.text.end(), '\n'), 4) << alone.text;

  // A sink that says stop ends the run after the first step.
  TraceLines stopped;
  // A stopped trace gives an error and no partial PackageRun. Its messages go from the outer
  // context, the package being run, to the cause.
  const auto ended = run_package(file, {.tile = 0, .trace = stopped.sink(emulator::TraceFlow::Stop)});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(
      ended.error().messages,
      (std::vector<std::string>{"run p.zeqexe", "run stopped: the trace ended the run on tile 0 after 1 instruction"}));
  EXPECT_EQ(std::count(stopped.text.begin(), stopped.text.end(), '\n'), 1) << stopped.text;
}

// The first tile in physical order that did not park is the one reported;
// the summary counts them all.
TEST(Run, FailuresReportTheFirstTile) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> code;
    std::uint64_t max_steps;
    std::vector<std::string> report;
  };
  // The case puts this at CODE + 4, so it branches back to the setzi before it and not to itself.
  // The tile therefore loops without parking until the step limit ends it.
  const std::uint32_t loop = word(codegen::encode_brz_m_immediate(15, CODE));  // back to the start
  // The data jump lands on the bytes 11 22 33 44, which load in little-endian order as 0x44332211.
  // Address 0xffffc is a multiple of 4, so it fails for lying outside the window, while DATA + 2
  // lies inside and fails for its alignment. With a limit of 5 the tile executes setzi, brz,
  // setzi, brz, setzi, which leaves the pc on the brz at 0x4c014.
  const Case cases[] = {
      {"undecodable word",
       {word(codegen::encode_setzi_m(1, 0)), 0xffffffff},
       100,
       {"tile 1 trapped at 0x0004c014, word 0xffffffff (.word 0xffffffff)",
        "word 0xffffffff at 0x0004c014 is not an instruction"}},
      {"jump into data",
       {word(codegen::encode_setzi_m(1, DATA)), word(codegen::encode_br_m(1))},
       100,
       {"tile 1 trapped at 0x00058000, word 0x44332211 (.word 0x44332211)",
        "word 0x44332211 at 0x00058000 is not an instruction"}},
      {"fetch outside the window",
       {word(codegen::encode_setzi_m(1, 0xffffc)), word(codegen::encode_br_m(1))},
       100,
       {"tile 1 trapped at 0x000ffffc, where there is no word",
        "fetch from 0x000ffffc outside the tile memory window"}},
      {"fetch from an odd address",
       {word(codegen::encode_setzi_m(1, DATA + 2)), word(codegen::encode_br_m(1))},
       100,
       {"tile 1 trapped at 0x00058002, where there is no word", "fetch from 0x00058002, which is not a multiple of 4"}},
      {"step limit",
       {word(codegen::encode_setzi_m(1, 0)), loop},
       5,
       {"tile 1 reached the step limit at 0x0004c014, word 0x13f13004 (brz   m15, 0x4c010)",
        "step limit of 5 instructions reached"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package::Application application;
    // Tiles 3 and 1 both fail, and tile 3 is stored first. A report that followed the stored order
    // would name tile 3, so expecting tile 1 proves the physical order.
    application.tiles = {tile(3, c.code), tile(0, store_and_park(1)), tile(1, c.code), tile(2, store_and_park(1))};
    const PackageFile file = package_file(application);
    const PackageRun result = run(file, {.max_steps = c.max_steps});
    const auto failure = first_failure(result);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->messages, c.report);
    const bool limited = c.name == "step limit";
    // A tile that runs out of steps is counted apart from the trapped ones, so the two failing
    // tiles move from one line to the other in the step limit case.
    EXPECT_NE(format_run(result).find(fmt::format("Parked:                 2\n"
                                                  "Trapped:                {}\n"
                                                  "Out of steps:           {}\n",
                                                  limited ? 0 : 2, limited ? 2 : 0)),
              std::string::npos);

    // Keeping only the failures (as the text form does) keeps tiles 1 and 3,
    // in physical order, and shows the same.
    const PackageRun lean = run(file, {.max_steps = c.max_steps, .ends = KeptEnds::Failures});
    ASSERT_EQ(lean.tiles.size(), 2u);
    EXPECT_EQ(lean.tiles[0], result.tiles[1]);
    EXPECT_EQ(lean.tiles[1], result.tiles[3]);
    EXPECT_EQ(first_failure(lean).value_or(Error{}).messages, failure->messages);
    // The text stays the same though two tile results were dropped, because the counts cover the
    // tiles that ran and not those that were kept.
    EXPECT_EQ(format_run(lean), format_run(result));
  }
}

// Tiles run on several threads end as on one, and show the same.
TEST(Run, ResultsDoNotDependOnJobs) {
  package::Application application;
  const std::vector<std::uint32_t> trap = {word(codegen::encode_setzi_m(1, 0)), 0xffffffff};
  // Tile numbers go down from 39 while t goes up. The remainder is 3 for t = 3, 10, 17, 24, 31 and
  // 38, which makes tiles 36, 29, 22, 15, 8 and 1 trap: the six counted below.
  for (std::uint32_t t = 0; t < 40; ++t)
    application.tiles.push_back(tile(39 - t, t % 7 == 3 ? trap : store_and_park(t)));
  // None of these three tiles traps. Tile 5 has t = 34 and tile 38 has t = 1, so the first words
  // are 34 and 1; the slice of tile 0 reads the initial data at DATA, which its code leaves alone.
  application.outputs = {Binding{"words", "u32", {3}, {{5, DATA + 4, 0, 4}, {38, DATA + 4, 0, 4}, {0, DATA, 0, 4}}}};
  const PackageFile file = package_file(application);
  const PackageRun one = run(file, {.jobs = 1});
  EXPECT_EQ(one.counts.trapped, 6u);
  // The thread counts include 3, which does not divide the 40 tiles evenly, and 64, which is more
  // threads than there are tiles.
  for (unsigned jobs : {2u, 3u, 8u, 64u}) {
    const PackageRun several = run(file, {.jobs = jobs});
    EXPECT_EQ(several.tiles, one.tiles) << jobs << " jobs";
    EXPECT_EQ(format_run(several), format_run(one)) << jobs << " jobs";
    EXPECT_EQ(format_run_json(several, "p.zeqexe"), format_run_json(one, "p.zeqexe")) << jobs << " jobs";
  }
}

// --jobs defaults to the processors this process may use, not the machine's.
TEST(Run, DefaultJobsFollowTheAllowedProcessors) {
  // The mask is saved so that it can be put back at the end. Process id 0 means the calling
  // thread.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(default_jobs(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  // Searches for a processor that is in the allowed set, since processor 0 may not be in it and a
  // mask without a permitted processor is refused. The search ends because a running thread has at
  // least one.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // This check does not end the test when it fails, so the saved mask is still restored on the
  // next line. An ASSERT here could leave later tests of the same process held to one processor.
  EXPECT_EQ(default_jobs(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

TEST(Run, ValuesByDtype) {
  struct Case {
    std::string dtype;
    std::uint64_t size;
    std::string text;
    std::string json;
  };
  // The slice starts at the stored word 10, so the sizes decide what follows it: 8 bytes make the
  // words 10 and 0, while 6 bytes are not whole words and fall back to bytes. An output of zero
  // bytes was still read, so it is an empty array in JSON and not null.
  const Case cases[] = {
      {"u32", 8, "10, 0", "[10, 0]"},
      {"u32", 6, "0a 00 00 00 00 00", "[10, 0, 0, 0, 0, 0]"},  // not whole words: bytes
      {"u8", 4, "0a 00 00 00", "[10, 0, 0, 0]"},
      {"", 1, "0a", "[10]"},
      {"u32", 0, "(no bytes)", "[]"},
  };
  for (const auto& c : cases) {
    package::Application application;
    application.tiles = {tile(0, store_and_park(10))};
    application.outputs = {Binding{"out", c.dtype, {1}, {{0, DATA + 4, 0, c.size}}}};
    const PackageFile file = package_file(application);
    const PackageRun result = run(file);
    const std::string text = format_run(result);
    // The shape stays [1] whatever the slice's size is: it is shown as the package gives it and
    // not worked out from the bytes.
    EXPECT_TRUE(text.ends_with(" [1] = " + c.text + "\n")) << text;
    EXPECT_EQ(test::parse_json(format_run_json(result, "p.zeqexe")).at("outputs").at("out"), test::parse_json(c.json))
        << c.dtype << " " << c.size;
  }
}

// Slices that overlap or repeat each read the same tile memory.
TEST(Run, OverlappingSlices) {
  package::Application application;
  application.tiles = {tile(0, store_and_park(10))};
  // The first two slices are the same and the third overlaps them from two bytes earlier, giving
  // 33 44 0a 00. The value is the slices' bytes in list order, 4 + 4 + 4 + 2 = 14 of them, with
  // nothing merged or removed.
  application.outputs = {
      Binding{"out", "u8", {14}, {{0, DATA + 4, 0, 4}, {0, DATA + 4, 0, 4}, {0, DATA + 2, 0, 4}, {0, DATA + 8, 0, 2}}}};
  const PackageFile file = package_file(application);
  const PackageRun result = run(file);
  EXPECT_TRUE(format_run(result).ends_with("  out: u8 [14] = 0a 00 00 00 0a 00 00 00 33 44 0a 00 00 00\n"))
      << format_run(result);
}

// A value of bytes larger than the output's buffer goes out in pieces that
// join into one line: every byte's two digits, one space between bytes.
TEST(Run, LongByteValue) {
  // The output below keeps a pointer to this binding, so it must outlive the formatting.
  const Binding binding{"big", "u8", {1}, {}};
  // Each byte becomes two digits and a space, so the text is about four and a half times the
  // buffer and has to go out in several pieces.
  std::vector<std::uint8_t> bytes(3 * Output::BUFFER_SIZE / 2 + 7);
  std::string expected;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Multiplying by 7 runs through all 256 byte values before repeating, and i / 256 shifts each
    // following block by one. A block written twice or left out would therefore change the text.
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    expected += fmt::format("{}{:02x}", i == 0 ? "" : " ", bytes[i]);
  }
  PackageRun result;
  // The result is put together by hand without running a tile, since write_run needs no more than
  // the binding and the bytes.
  result.outputs.push_back(OutputValue{&binding, std::move(bytes), {}});
  const std::string text = format_run(result);
  const std::string prefix = "  big: u8 [1] = ";
  ASSERT_NE(text.find(prefix), std::string::npos) << text.substr(0, 400);
  EXPECT_EQ(text.substr(text.find(prefix) + prefix.size()), expected + "\n");
}

// The bound holds for all outputs together, and names the output that
// crosses it, whether or not its tiles run.
TEST(Run, OutputsTooLarge) {
  package::Application application;
  application.tiles = {tile(0, store_and_park(10)), tile(1, store_and_park(20))};
  // Each slice is 0x90000 = 589824 bytes, so 29 of them make 17104896, just over the bound of
  // 16777216. They all name the same memory: the bound counts the bytes the output would hold, not
  // the distinct bytes read.
  const package::RegionSlice slice{0, zeq21::TILE_MEMORY_BASE, 0, 0x90000};
  application.outputs = {Binding{"huge", "u8", {1}, std::vector<package::RegionSlice>(29, slice)}};
  const auto result = run_package(package_file(application), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().messages,
            std::vector<std::string>{
                "output huge brings the outputs' bytes to 17104896, more than the 16777216 that run reads"});

  // Two outputs each well under the bound, together over it; the second is
  // named (as it is; the report escapes it), with --tile or without.
  const package::RegionSlice on_1{1, zeq21::TILE_MEMORY_BASE, 0, 0x90000};
  // Fifteen slices are 8847360 bytes, and two such outputs 17694720. The message gives that sum,
  // not the sum of three, so counting ends at the output that crosses the bound.
  application.outputs = {Binding{"first", "u8", {1}, std::vector<package::RegionSlice>(15, slice)},
                         Binding{"second\x1b[2J", "u8", {1}, std::vector<package::RegionSlice>(15, on_1)},
                         Binding{"third", "u8", {1}, std::vector<package::RegionSlice>(15, slice)}};
  // With tile 0 alone the second output could not be read, as its slices lie on tile 1, yet it
  // counts towards the bound just the same.
  for (const std::optional<std::uint32_t> only : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}}) {
    const auto both = run_package(package_file(application), {.tile = only});
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(format_error_report(both.error()),
              "Error: output second\\x1b[2J brings the outputs' bytes to 17694720, more than the 16777216 that run "
              "reads\n");
  }

  // At the limit it runs.
  application.outputs = {Binding{"huge", "u8", {1}, std::vector<package::RegionSlice>(28, slice)}};
  // The 28 slices hold 16515072 bytes, and this one adds the remaining 262144. The total equals
  // MAX_OUTPUT_BYTES exactly, so the bound itself is allowed.
  application.outputs[0].slices.push_back({0, zeq21::TILE_MEMORY_BASE, 0, MAX_OUTPUT_BYTES - 28 * 0x90000});
  EXPECT_TRUE(run_package(package_file(application), {}).has_value());
}

// The JSON text is written piece by piece; it is exactly what the JSON
// library's dump() makes of the same document.
TEST(Run, JsonIsTheLibrarysDocument) {
  // Builds the document separately from write_run_json. The ordered JSON type keeps members in the
  // order they are added, so the comparison covers their order as well as their values.
  auto expected_document = [](const PackageRun& run) {
    Json tiles = Json::array();
    for (const auto& tile : run.tiles)
      tiles.push_back({{"physical_tile", tile.physical_tile},
                       {"state", emulator::state_name(tile.state)},
                       {"steps", tile.steps},
                       {"pc", tile.pc},
                       {"reason", emulator::reason(tile)}});
    Json outputs = Json::object();
    for (const auto& output : run.outputs) {
      // Stays null when the output was not read, which keeps it distinct from an output that was
      // read and has no bytes.
      Json value = nullptr;
      if (output.bytes) {
        // The rule for words is the same as in the text form. Zero is a multiple of 4, so an empty
        // u32 output takes this branch and gives an empty array.
        const bool words = output.binding->dtype == "u32" && output.bytes->size() % 4 == 0;
        if (words) {
          Json list = Json::array();
          for (std::size_t i = 0; i < output.bytes->size(); i += 4) list.push_back(load_le32(output.bytes->data() + i));
          value = list;
        } else {
          value = Json(*output.bytes);
        }
      }
      outputs[output.binding->name] = std::move(value);
    }
    return Json{{"format", "zeq-pkg run"},
                {"format_version", 1},
                {"file", "p.zeqexe"},
                {"tiles", std::move(tiles)},
                {"outputs", std::move(outputs)}};
  };
  auto expected_json = [&](const PackageRun& run) { return dump(expected_document(run)); };
  // Nested as an element of an array, the document is laid out as dump()
  // lays out that array.
  auto expected_nested = [&](const PackageRun& run) {
    // What remains starts at the opening brace without indentation and ends at the closing brace
    // without a newline, while the lines between carry the array's extra two spaces. At depth 1
    // the writer must leave that surrounding text to its caller.
    const std::string array = dump(Json::array({expected_document(run)}));
    return array.substr(4, array.size() - 4 - 3);  // without "[\n  " and "\n]\n"
  };

  package::Application application;
  application.tiles = {tile(0, store_and_park(10)), tile(1, store_and_park(20))};
  // The second name holds quotes, a control character and a byte that is not valid UTF-8, which
  // dump() replaces. The output without slices needs no tile, so it is read in each request and
  // gives an empty array.
  application.outputs = {Binding{"words", "u32", {2}, {{0, DATA, 0, 8}}},
                         Binding{"bytes \"quoted\"\x01\xff", "u8", {3}, {{1, DATA + 4, 0, 3}}},
                         Binding{"none", "u32", {0}, {}}, Binding{"elsewhere", "u32", {1}, {{1, DATA, 0, 4}}}};
  const PackageFile file = package_file(application);
  // The three requests cover a full run, a run where the outputs on tile 1 become null, and one
  // where no tile failed and the tile list is empty.
  for (const RunRequest& request : {RunRequest{}, RunRequest{.tile = 0}, RunRequest{.ends = KeptEnds::Failures}}) {
    const PackageRun result = run(file, request);
    EXPECT_EQ(format_run_json(result, "p.zeqexe"), expected_json(result));
    EXPECT_EQ(format_run_json(result, "p.zeqexe", 1), expected_nested(result));
  }
  package::Application bare;
  bare.tiles = {tile(0, store_and_park(10))};
  // The package here is a temporary that is gone after this line. The result can still be
  // formatted because the package has no outputs, so nothing in the result points into it.
  const PackageRun result = run(package_file(bare), {.ends = KeptEnds::Failures});
  EXPECT_EQ(format_run_json(result, "p.zeqexe"), expected_json(result));
  EXPECT_EQ(format_run_json(result, "p.zeqexe", 1), expected_nested(result));
  // Written out in full to pin the layout itself: an empty array and an empty object each stay on
  // one line, and the document ends with a newline.
  EXPECT_EQ(format_run_json(result, "p.zeqexe"),
            "{\n  \"format\": \"zeq-pkg run\",\n  \"format_version\": 1,\n  \"file\": \"p.zeqexe\",\n"
            "  \"tiles\": [],\n  \"outputs\": {}\n}\n");
  // The file as given, escaped as JSON wants.
  EXPECT_EQ(test::parse_json(format_run_json(result, "../a \"b\".zeqexe")).at("file"), "../a \"b\".zeqexe");
}

// Names and dtypes in the text form are escaped for the terminal.
TEST(Run, TextEscapesPackageText) {
  package::Application application;
  application.tiles = {tile(0, store_and_park(10))};
  // The carriage return makes this dtype differ from u32, so the value is shown as bytes and not
  // as the word 10.
  application.outputs = {Binding{"out\x1b]0;x\x07", "u\r32", {1}, {{0, DATA + 4, 0, 4}}}};
  EXPECT_TRUE(format_run(run(package_file(application))).ends_with("  out\\x1b]0;x\\x07: u\\r32 [1] = 0a 00 00 00\n"));
}

}  // namespace
}  // namespace zeq::pkg
