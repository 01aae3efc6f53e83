// The trace: one record per executed instruction with exactly what it changed,
// and the text of those records.
#include "emulator/trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/decoder.hpp"
#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "emulator/emulator.hpp"
#include "support/bytes.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::emulator {
namespace {

using test::encoded;
using test::run_tile;

// Runs small hand-encoded programs on emulated tiles and checks what the trace callback in
// RunOptions receives, and the text made from it. Programs are loaded and entered at START, and
// the addresses in branches and expected lines rely on its being 0x4c000. The callback's return
// value steers the run: Continue goes on, Stop ends it with an error. Traced, nested and
// interrupted runs are compared with plain ones, so a trace that disturbed the machine would show.
// The last two tests fill in a TraceStep by hand instead.
constexpr std::uint32_t START = zeq21::TILE_MEMORY_BASE;

TEST(Trace, EveryInstructionWithItsChanges) {
  // Memory order and execution order differ: the call at 0x4c010 jumps to 0x4c01c, whose br
  // returns through m10 to 0x4c014. The br is therefore traced sixth though it stands last.
  const std::vector<std::uint32_t> code = {
      encoded(codegen::encode_setzi_m(1, 0x58000)),            // 0x4c000
      encoded(codegen::encode_setzi_m(2, 7)),                  // 0x4c004
      encoded(codegen::encode_st32_m_immediate(2, 1, 15, 1)),  // 0x4c008
      encoded(codegen::encode_put_special_m(0xA7, 2)),         // 0x4c00c
      encoded(codegen::encode_call_m_immediate(10, 0x4c01c)),  // 0x4c010
      encoded(codegen::encode_brz_m_immediate(2, 0x4c000)),    // 0x4c014: not taken
      encoded(codegen::encode_brz_m_immediate(15, 0x4c018)),   // 0x4c018: parks
      encoded(codegen::encode_br_m(10)),                       // 0x4c01c
  };
  const std::vector<std::uint8_t> bytes = le32_bytes(code);
  TileInput input;
  input.physical_tile = 4;
  input.entry_point = START;
  input.segments = {{START, bytes, static_cast<std::uint32_t>(bytes.size())}};

  std::vector<TraceStep> steps;
  RunOptions options;
  options.trace = [&](const TraceStep& step) {
    steps.push_back(step);
    return TraceFlow::Continue;
  };
  const auto result = run_tile(input, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state, TileState::Parked);
  // The count includes the instruction that parked the tile. A mismatch must end the test here,
  // since the checks below index steps directly.
  ASSERT_EQ(steps.size(), result->steps);

  // The store's immediate counts words: m1 holds 0x58000, m15 adds nothing, and immediate 1 gives
  // 0x58004. The call writes its return address, 0x4c010 + 4 = 0x4c014, to m10. The brz on m2 sees
  // 7 and falls through, so it has no changes to show.
  const std::vector<std::string> expected = {
      "0x0004c000  19158000  setzi m1, 0x58000           m1 = 0x58000",
      "0x0004c004  19200007  setzi m2, 0x7               m2 = 0x7",
      "0x0004c008  4f12f001  st32  m2, m1, m15, 1        [0x00058004] = 0x7",
      "0x0004c00c  432080a7  put   0xa7, m2              put 0xa7 = 0x7",
      "0x0004c010  18a13007  call  m10, 0x4c01c          m10 = 0x4c014, pc = 0x0004c01c",
      "0x0004c01c  43a00000  br    m10                   pc = 0x0004c014",
      "0x0004c014  13213000  brz   m2, 0x4c000",
      "0x0004c018  13f13006  brz   m15, 0x4c018          parked",
  };
  std::vector<std::string> lines;
  for (const auto& step : steps) lines.push_back(trace_line(step));
  EXPECT_EQ(lines, expected);

  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].step, i);
    EXPECT_EQ(steps[i].physical_tile, 4u);
    EXPECT_EQ(codegen::decode(steps[i].word), steps[i].instruction);
  }
  // Positions follow execution: 2 is the store, 3 the put, 4 the call and 7 the branch to itself.
  EXPECT_EQ(steps[2].store, (MemoryWrite{0x58004, 7}));
  EXPECT_FALSE(steps[2].register_write.has_value());
  EXPECT_EQ(steps[3].put, (PutRecord{0xA7, 7}));
  EXPECT_EQ(steps[4].register_write, (RegisterWrite{10, 0x4c014}));
  EXPECT_EQ(steps[4].next_pc, 0x4c01cu);
  EXPECT_EQ(steps[7].next_pc, steps[7].pc);
}

TEST(Trace, TracedAndUntracedRunsAgree) {
  // A trapping program: the trapping instruction is not traced.
  std::vector<std::uint8_t> bytes;
  // m3 becomes 0x12345, an odd address below START, and the load through it traps. One of the two
  // instructions completes, so the callback runs once.
  append_le32(bytes, encoded(codegen::encode_setzi_m(3, 0x12345)));
  append_le32(bytes, encoded(codegen::encode_ld32_m_immediate(4, 3, 15, 0)));
  TileInput input;
  input.entry_point = START;
  input.segments = {{START, bytes, 8}};
  std::size_t traced = 0;
  RunOptions options;
  options.trace = [&](const TraceStep&) {
    ++traced;
    return TraceFlow::Continue;
  };
  const auto with = run_tile(input, options);
  const auto without = run_tile(input);
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(with->state, TileState::Trapped);
  EXPECT_EQ(traced, 1u);
}

TEST(Trace, RunTilesTracesInInputOrder) {
  std::vector<std::uint8_t> bytes;
  // A branch to itself parks the tile on its first instruction, so a tile yields exactly one
  // record.
  append_le32(bytes, encoded(codegen::encode_brz_m_immediate(15, START)));
  std::vector<TileInput> inputs;
  for (std::uint32_t tile = 0; tile < 20; ++tile) {
    inputs.push_back(TileInput{tile * 3, START, {{START, bytes, 4}}, {}});
  }
  std::vector<std::uint32_t> order;
  RunOptions options;
  options.threads = 8;
  // Eight threads are allowed for twenty tiles, yet records must come in input order. The callback
  // appends without a lock, so it also counts on calls not overlapping.
  options.trace = [&](const TraceStep& step) {
    order.push_back(step.physical_tile);
    return TraceFlow::Continue;
  };
  ASSERT_TRUE(run_tiles(inputs, options).has_value());
  ASSERT_EQ(order.size(), inputs.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], inputs[i].physical_tile);
}

TEST(Trace, ACallbackMayRunTilesAndMayThrow) {
  // A store then a park; the callback runs the same tile again inside the run.
  std::vector<std::uint8_t> bytes;
  append_le32(bytes, encoded(codegen::encode_setzi_m(1, 0x50000)));
  append_le32(bytes, encoded(codegen::encode_st32_m_immediate(1, 1, 15, 0)));
  append_le32(bytes, encoded(codegen::encode_brz_m_immediate(15, START + 8)));
  TileInput input;
  input.entry_point = START;
  input.segments = {{START, bytes, 12}};
  const auto plain = run_tile(input);
  ASSERT_TRUE(plain.has_value());

  std::vector<TileResult> inner;
  RunOptions nesting;
  // Starts the inner run at step 1, the store, while the outer run is under way. The inner run has
  // no callback, so it cannot nest further. If it fails it adds nothing, which the size check
  // below catches.
  nesting.trace = [&](const TraceStep& step) {
    if (step.step != 1) return TraceFlow::Continue;
    auto result = run_tile(input);
    if (result) inner.push_back(std::move(*result));
    return TraceFlow::Continue;
  };
  const auto outer = run_tile(input, nesting);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, *plain);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0], *plain);

  struct Stop {};
  RunOptions throwing;
  throwing.trace = [](const TraceStep& step) {
    if (step.step == 1) throw Stop{};
    return TraceFlow::Continue;
  };
  // The interrupted tile has stored to a word the plain one never touches.
  std::vector<std::uint8_t> other_bytes = bytes;
  // Bytes 4 to 7 are the second instruction. With immediate 1 it stores to 0x50004 instead of
  // 0x50000, so the plain run that follows would not overwrite a leftover.
  store_le32(&other_bytes[4], encoded(codegen::encode_st32_m_immediate(1, 1, 15, 1)));
  TileInput other = input;
  other.segments = {{START, other_bytes, 12}};
  EXPECT_THROW((void)run_tile(other, throwing), Stop);
  const auto after = run_tile(input);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *plain) << "nothing of the interrupted run is left";
}

// A trace whose reader has gone away ends the run at once: a tile that loops
// forever is not run to its step limit, and no later tile runs.
TEST(Trace, StopEndsTheRun) {
  std::vector<std::uint8_t> bytes;
  append_le32(bytes, encoded(codegen::encode_setzi_m(1, 1)));
  append_le32(bytes, encoded(codegen::encode_brz_m_immediate(15, START)));  // back to the start
  const std::vector<TileInput> inputs = {TileInput{7, START, {{START, bytes, 8}}, {}},
                                         TileInput{8, START, {{START, bytes, 8}}, {}}};
  std::vector<std::uint32_t> traced;
  RunOptions options;
  // Far too many steps to run through, so the callback has to be what ends the run.
  options.max_steps = std::uint64_t{1} << 62;
  // The loop alternates setzi and brz, so the fifth record falls in its third round.
  options.trace = [&](const TraceStep& step) {
    traced.push_back(step.physical_tile);
    return traced.size() == 5 ? TraceFlow::Stop : TraceFlow::Continue;
  };
  const auto tiles = run_tiles(inputs, options);
  ASSERT_FALSE(tiles.has_value());
  EXPECT_EQ(tiles.error().kind, EmulatorErrorKind::Stopped);
  EXPECT_EQ(tiles.error().display(), "run stopped: the trace ended the run on tile 7 after 5 instructions");
  EXPECT_EQ(traced, std::vector<std::uint32_t>(5, 7));

  traced.clear();
  options.trace = [&](const TraceStep& step) {
    traced.push_back(step.physical_tile);
    return TraceFlow::Stop;
  };
  const auto tile = run_tile(inputs[1], options);
  ASSERT_FALSE(tile.has_value());
  EXPECT_EQ(tile.error().display(), "run stopped: the trace ended the run on tile 8 after 1 instruction");
  // The machine is left clean: the next run is as if nothing had happened.
  RunOptions three;
  // Enough for setzi, brz, setzi. Reaching max_steps gives a result, whereas Stop gives an error.
  three.max_steps = 3;
  const auto again = run_tile(inputs[1], three);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->steps, 3u);
  EXPECT_EQ(again->registers[1], 1u);
}

TEST(Trace, ChangesText) {
  TraceStep step;
  step.pc = 0x4c000;
  // pc + 4 is the fall-through address, so this step has nothing to report.
  step.next_pc = 0x4c004;
  EXPECT_EQ(describe_changes(step), "");
  // A written zero is still a change: the presence of the optional decides, not its value.
  step.register_write = RegisterWrite{3, 0};
  EXPECT_EQ(describe_changes(step), "m3 = 0x0");
  step.next_pc = 0x4c100;
  EXPECT_EQ(describe_changes(step), "m3 = 0x0, pc = 0x0004c100");
  step.register_write.reset();
  step.next_pc = step.pc;
  EXPECT_EQ(describe_changes(step), "parked");
}

// Notes go right after the instruction and after a jump's target, and the
// changes still start in column 50 when the instruction leaves room.
TEST(Trace, NotesAfterTheOperandAndTheTarget) {
  TraceStep step;
  step.pc = 0x4c000;
  step.word = 0x1904c018;
  step.instruction = codegen::Instruction{codegen::Form::Setzi, {0, 0, 0}, 0x4c018};
  step.next_pc = 0x4c004;
  step.register_write = RegisterWrite{0, 0x4c018};
  // Address, word and their gaps take 22 characters, which leaves 28 for instruction and note.
  // Here 17 + 8 = 25, so three spaces follow. The target note is dropped because the step falls
  // through.
  EXPECT_EQ(trace_line(step, {" <start>", " <unused>"}),
            "0x0004c000  1904c018  setzi m0, 0x4c018 <start>   m0 = 0x4c018");
  // Now 17 + 25 = 42 characters overrun the 28, and a single space separates the changes.
  EXPECT_EQ(trace_line(step, {" <zeq_stack_static_start>", ""}),
            "0x0004c000  1904c018  setzi m0, 0x4c018 <zeq_stack_static_start> m0 = 0x4c018");
  step.register_write.reset();
  step.next_pc = 0x4c01c;
  EXPECT_EQ(describe_changes(step, " <start+0x4>"), "pc = 0x0004c01c <start+0x4>");
  EXPECT_EQ(trace_line(step), "0x0004c000  1904c018  setzi m0, 0x4c018           pc = 0x0004c01c");
}

}  // namespace
}  // namespace zeq::emulator
