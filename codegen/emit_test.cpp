// Program emission, word for word: host phase groups, the invocation loop with
// its back-patched exit branch, exchanges, kernel invocations, cycle samples,
// and every failure with its display text. Then the same features at work:
// generated programs linked with the default runtime, in tile images built as
// the build builds them, run on the tile emulator, and judged by what they
// leave in tile memory.
#include "codegen/emit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "driver/tile_image.hpp"
#include "emulator/emulator.hpp"
#include "support/bytes.hpp"
#include "testing/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::codegen {
namespace {

// Emission treats these addresses as plain numbers. A call stores its target divided by four in
// the low 19 bits, so HOST_RUN becomes 0x13100 and the call through m9 reads 0x18913100. The
// completion routine is jumped to instead: 0x1904C1F0 loads its whole address into m0 and
// 0x43000000 branches to m0, which is how the successful programs in the tables below end.
constexpr std::uint32_t COMPLETE = 0x4C1F0;
constexpr std::uint32_t BARRIER = 0x4C300;
constexpr std::uint32_t HOST_RUN = 0x4C400;
constexpr std::uint32_t REPEAT_CALL = 0x4C500;
constexpr std::uint32_t SAMPLE = 0x4C600;
constexpr std::uint32_t KERNEL = 0x4D000;
// Repeats the marker that emit.cpp keeps in its unnamed namespace; the two must change together.
constexpr std::uint32_t INACTIVE = 0x40C00000;

// The two prefixes tell who refused: INVALID for errors that emission raises itself, ENCODE for an
// operand an encoder turned down.
const std::string INVALID = "invalid tile program: ";
const std::string ENCODE = "exchange encoding failed: exchange schedule is not encodable: ";

// The runtime routines under the names generated code calls them by. Expected
// messages spell the names out, so they also pin the names themselves.
const std::string COMPLETE_NAME(zeq21::COMPLETE_SYMBOL);
const std::string BARRIER_NAME(zeq21::WORKER_BARRIER_SYMBOL);
const std::string HOST_RUN_NAME(zeq21::HOST_RUN_SYMBOL);
const std::string REPEAT_CALL_NAME(zeq21::REPEAT_CALL_SYMBOL);
const std::string SAMPLE_NAME(zeq21::SAMPLE_CYCLE_SYMBOL);

// The smallest map with which emit can succeed, since the completion routine is looked up for
// every program. A passing case that uses it also shows that no other symbol was asked for.
SymbolMap complete_only() { return {{COMPLETE_NAME, COMPLETE}}; }

SymbolMap runtime() {
  return {{COMPLETE_NAME, COMPLETE},       {BARRIER_NAME, BARRIER}, {HOST_RUN_NAME, HOST_RUN},
          {REPEAT_CALL_NAME, REPEAT_CALL}, {SAMPLE_NAME, SAMPLE},   {"k", KERNEL}};
}

// The map is taken by value, so the erase touches a copy and the caller's map stays whole.
SymbolMap without(SymbolMap symbols, const std::string& name) {
  symbols.erase(name);
  return symbols;
}

// The filler words 0x1001, 0x1002 and so on all differ, so a swapped or dropped word shows up in a
// comparison. The default length is the one validate demands; with length 0 there is no first word
// to set.
std::vector<std::uint32_t> row(std::uint32_t first, std::size_t length = 9) {
  std::vector<std::uint32_t> words(length);
  for (std::size_t i = 0; i < length; ++i) words[i] = 0x1000 + static_cast<std::uint32_t>(i);
  if (!words.empty()) words[0] = first;
  return words;
}

TileStep exchange(std::uint32_t address, std::vector<std::uint32_t> words, StepProfile profile = {}) {
  return ExchangeStep{address, std::move(words), profile};
}

// The output address is fixed, so every kernel invocation built here starts with 0x19251000, which
// is setzi m2, 0x51000.
TileStep compute(std::string symbol, std::vector<std::uint32_t> inputs, std::vector<std::uint32_t> arguments,
                 StepProfile profile = {}) {
  return ComputeStep{std::move(symbol), 0x51000, std::move(inputs), std::move(arguments), profile};
}

// The run table may be left out, because a phase that follows the head of its group does not need
// one.
HostPhase active(std::uint32_t address, std::optional<std::uint32_t> run_table) {
  return HostPhase{address, true, run_table};
}
HostPhase inactive(std::uint32_t address) { return HostPhase{address, false, std::nullopt}; }

// The code as words; a trailing partial word is left out (the size check catches it).
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) words.push_back(load_le32(bytes.data() + i));
  return words;
}

std::string hex(const std::vector<std::uint32_t>& words) { return test::hex_words(words); }

// The tables fill this struct by position, so reordering or inserting a field shifts every row. A
// non-empty error marks a case that must fail, and then words and row_addresses are not looked at.
struct Case {
  std::string name;
  TileProgram program;
  SymbolMap symbols;
  HostProgram host;
  CodegenOptions options;
  std::vector<std::uint32_t> words;          // expected code on success
  std::vector<std::uint32_t> row_addresses;  // expected placed rows on success
  std::string error;                         // expected display text on failure
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  const auto result = emit(c.program, c.symbols, c.host, c.options);
  if (!c.error.empty()) {
    // The streamed text is evaluated only when the assertion fails, which is exactly when there is
    // a result whose bytes can be read.
    ASSERT_FALSE(result.has_value()) << hex(words_of(result->bytes));
    EXPECT_EQ(result.error().display(), c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error();
  // Checked on its own because words_of drops a trailing partial word, which the comparison below
  // would then miss.
  EXPECT_EQ(result->bytes.size() % 4, 0u);
  EXPECT_EQ(hex(words_of(result->bytes)), hex(c.words));
  std::vector<std::uint32_t> addresses;
  for (const auto& placed : result->exchange_rows) addresses.push_back(placed.address);
  EXPECT_EQ(addresses, c.row_addresses);
}

// Spells out the byte order: 0x1904C1F0 must be stored as F0 C1 04 19. The tables compare words
// read back with load_le32, so they do not show the bytes themselves.
TEST(Emit, TrivialProgramBytes) {
  CodegenOptions options;
  options.code_address = 0x4C200;
  const auto result = emit(TileProgram{}, complete_only(), HostProgram{}, options);
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::vector<std::uint8_t> expected = {0xF0, 0xC1, 0x04, 0x19, 0x00, 0x00, 0x00, 0x43};
  EXPECT_EQ(result->bytes, expected);
  EXPECT_TRUE(result->exchange_rows.empty());
}

// Many rows of the tables below pass {} for the options and rely on these defaults: one pass, no
// samples and a code address of 0.
TEST(Emit, Defaults) {
  const CodegenOptions options;
  EXPECT_EQ(options.code_address, 0u);
  EXPECT_EQ(options.invocations, 1u);
  EXPECT_FALSE(options.initial_profile_address);
  EXPECT_FALSE(options.final_profile_address);
  const TileProgram program;
  EXPECT_EQ(program.tile, 0);
  EXPECT_TRUE(program.steps.empty());
  const HostProgram host;
  EXPECT_TRUE(host.initialize.empty() && host.inputs.empty() && host.outputs.empty());
}

// In the three-pass case the prologue takes three words, so the loop head is 0x4C200 + 12 =
// 0x4C20C. Load, decrement, store, brz and the two-word jump add six more, so done is 0x4C200 + 36
// = 0x4C224. The patched brz stores that divided by four, 0x13089. The stack is raised again at
// done, so that add must follow the jump.
TEST(Emit, InvocationLoop) {
  // Constants of more than 20 bits take three words: 0x100000 is loaded as 0x100, shifted left by
  // 12, plus 0. That moves the loop head in one case and lengthens the back jump in another, and
  // the exit branch must follow both. Starting at 0x1FFFF0 the exit lands at 0x20001C, past the
  // limit of 0x200000, so brz is refused. Starting at 0xFFFFFFFC the three prologue words already
  // overflow the address of the loop head.
  const std::vector<Case> cases = {
      {"single pass", {}, complete_only(), {}, {0x4C200, 1, {}, {}}, {0x1904C1F0, 0x43000000}, {}, ""},
      {"three passes",
       {},
       complete_only(),
       {},
       {0x4C200, 3, {}, {}},
       {0x22BBFFF8, 0x19000003, 0x4FB0F000,  // prologue; loop head 0x4C20C
        0x01B0F000, 0x2200FFFF, 0x4FB0F000,
        0x13013089,  // brz m0 to done = 0x4C224
        0x1904C20C, 0x43000000, 0x22BB0008, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"counter needing three words",
       {},
       complete_only(),
       {},
       {0x4C200, 0x100000, {}, {}},
       {0x22BBFFF8, 0x19000100, 0x4200A00C, 0x22000000, 0x4FB0F000,  // loop head 0x4C214
        0x01B0F000, 0x2200FFFF, 0x4FB0F000,
        0x1301308B,  // done = 0x4C22C
        0x1904C214, 0x43000000, 0x22BB0008, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"back jump needing four words",
       {},
       complete_only(),
       {},
       {0x100000, 2, {}, {}},
       {0x22BBFFF8, 0x19000002, 0x4FB0F000,  // loop head 0x10000C
        0x01B0F000, 0x2200FFFF, 0x4FB0F000,
        0x1304000B,  // done = 0x10002C, past the four-word jump
        0x19000100, 0x4200A00C, 0x2200000C, 0x43000000, 0x22BB0008, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"host phases inside and outside the loop",
       {},
       runtime(),
       {{inactive(0x72000)}, {active(0x70000, 0x71000)}, {inactive(0x73000)}},
       {0x4C200, 2, {}, {}},
       {0x19200001, 0x19372000, 0x18913140,              // initialize, once
        0x22BBFFF8, 0x19000002, 0x4FB0F000,              // prologue; loop head 0x4C218
        0x19200001, 0x19371000, 0x19470000, 0x18913100,  // inputs
        0x19200001, 0x19373000, 0x18913140,              // outputs
        0x01B0F000, 0x2200FFFF, 0x4FB0F000,
        0x13013093,  // done = 0x4C24C
        0x1904C218, 0x43000000, 0x22BB0008, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"misaligned base accepted without a loop",
       {},
       complete_only(),
       {},
       {0x4C201, 1, {}, {}},
       {0x1904C1F0, 0x43000000},
       {},
       ""},
      {"misaligned base breaks the exit branch",
       {},
       complete_only(),
       {},
       {0x4C201, 2, {}, {}},
       {},
       {},
       ENCODE + "brz operand"},
      {"exit branch beyond the branch range",
       {},
       complete_only(),
       {},
       {0x1FFFF0, 2, {}, {}},
       {},
       {},
       ENCODE + "brz operand"},
      {"top of memory without a loop",
       {},
       complete_only(),
       {},
       {0xFFFFFFFC, 1, {}, {}},
       {0x1904C1F0, 0x43000000},
       {},
       ""},
      {"loop head past 32 bits",
       {},
       complete_only(),
       {},
       {0xFFFFFFFC, 2, {}, {}},
       {},
       {},
       INVALID + "generated code address overflow"},
  };
  for (const auto& c : cases) run(c);
}

// Each group loads its size into m2. An active group adds the run table in m3 and the phase
// address in m4 and calls host run; an inactive group puts the address in m3 and calls repeat
// call. The mixed list of five phases thus becomes three groups. Active phases at different
// addresses are split, while inactive ones are merged whatever their addresses, and only the first
// address is emitted.
TEST(Emit, HostPhaseGroups) {
  // Fills the inputs list alone; with the default options there is no loop, so the group's words
  // are followed directly by the jump to completion.
  const auto with_inputs = [](std::vector<HostPhase> inputs) {
    HostProgram host;
    host.inputs = std::move(inputs);
    return host;
  };
  // A list asks only for the routines its phases use, and repeat call is looked up before host run
  // even when an active phase comes first. That is why a list with both kinds and neither symbol
  // reports repeat call.
  const std::vector<Case> cases = {
      {"mixed list",
       {},
       runtime(),
       with_inputs({active(0x70000, 0x71000), active(0x70000, std::nullopt), inactive(0x72000), inactive(0x73000),
                    active(0x74000, 0x75000)}),
       {},
       {0x19200002, 0x19371000, 0x19470000, 0x18913100,  // two active at 0x70000
        0x19200002, 0x19372000, 0x18913140,              // two inactive
        0x19200001, 0x19375000, 0x19474000, 0x18913100,  // one active at 0x74000
        0x1904C1F0, 0x43000000},
       {},
       ""},
      {"active phases at different addresses",
       {},
       runtime(),
       with_inputs({active(0x70000, 0x71000), active(0x70004, 0x71004)}),
       {},
       {0x19200001, 0x19371000, 0x19470000, 0x18913100, 0x19200001, 0x19371004, 0x19470004, 0x18913100, 0x1904C1F0,
        0x43000000},
       {},
       ""},
      {"inactive phases at different addresses",
       {},
       runtime(),
       with_inputs({inactive(0x72000), inactive(0x73000)}),
       {},
       {0x19200002, 0x19372000, 0x18913140, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"large run table and address",
       {},
       runtime(),
       with_inputs({active(0x123456, 0x100000)}),
       {},
       {0x19200001, 0x19300100, 0x4233A00C, 0x22330000, 0x19400123, 0x4244A00C, 0x22440456, 0x18913100, 0x1904C1F0,
        0x43000000},
       {},
       ""},
      {"active group head without run table",
       {},
       runtime(),
       with_inputs({inactive(0x72000), active(0x70000, std::nullopt)}),
       {},
       {},
       {},
       INVALID + "active host phase has no run table"},
      {"missing host run",
       {},
       without(runtime(), HOST_RUN_NAME),
       with_inputs({active(0x70000, 0x71000)}),
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_host_run"},
      {"missing repeat call",
       {},
       without(runtime(), REPEAT_CALL_NAME),
       with_inputs({inactive(0x72000)}),
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_repeat_call"},
      {"repeat call is looked up first",
       {},
       complete_only(),
       with_inputs({active(0x70000, 0x71000), inactive(0x72000)}),
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_repeat_call"},
      {"only routines of the list are needed",
       {},
       without(runtime(), HOST_RUN_NAME),
       with_inputs({inactive(0x72000)}),
       {},
       {0x19200001, 0x19372000, 0x18913140, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"host routine not callable",
       {},
       [] {
         auto s = runtime();
         // Not a multiple of four: the lookup succeeds and the call encoder refuses it, so the
         // message carries the ENCODE prefix.
         s[HOST_RUN_NAME] = 0x4C402;
         return s;
       }(),
       with_inputs({active(0x70000, 0x71000)}),
       {},
       {},
       {},
       ENCODE + "call operand"},
  };
  for (const auto& c : cases) run(c);
}

// An exchange at 0x60000 is called as 0x18A18000, since 0x60000 divided by four is 0x18000 and the
// return register is m10. The barrier call returns through m7 instead. The argument 0x12345678
// becomes three words: setzi with 0x12345, a shift by 12 and an add of 0x678.
TEST(Emit, StepsAndSamples) {
  // One active row is enough for the four-word preamble, which comes once before all steps, ahead
  // of the initial sample. An inactive row keeps its sync word and its call but loses the barrier,
  // so it needs no symbol beyond the completion routine. The final sample comes before the output
  // phases, so their time is not part of it.
  const std::vector<Case> cases = {
      {"kernel invocation with a three-word argument",
       {5, {compute("k", {0x50000}, {7, 0x12345678})}},
       {{COMPLETE_NAME, COMPLETE}, {"k", KERNEL}},
       {},
       {},
       {0x19251000, 0x19350000, 0x19400007, 0x19512345, 0x4255A00C, 0x22550678, 0x18A13400, 0x1904C1F0, 0x43000000},
       {},
       ""},
      {"seven values fill m3 to m9",
       {0, {compute("k", {1, 2, 3, 4}, {5, 6, 7})}},
       runtime(),
       {},
       {},
       {0x19251000, 0x19300001, 0x19400002, 0x19500003, 0x19600004, 0x19700005, 0x19800006, 0x19900007, 0x18A13400,
        0x1904C1F0, 0x43000000},
       {},
       ""},
      {"active exchange",
       {0, {exchange(0x60000, row(0x12345678))}},
       {{COMPLETE_NAME, COMPLETE}, {BARRIER_NAME, BARRIER}},
       {},
       {},
       {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,  // preamble
        0x41800003, 0x187130C0, 0x18A18000, 0x1904C1F0, 0x43000000},
       {0x60000},
       ""},
      {"inactive exchange",
       {0, {exchange(0x60000, row(INACTIVE))}},
       complete_only(),
       {},
       {},
       {0x41800003, 0x18A18000, 0x1904C1F0, 0x43000000},
       {0x60000},
       ""},
      {"rows recorded in step order",
       {0, {exchange(0x60000, row(INACTIVE)), compute("k", {0x50000}, {}), exchange(0x60040, row(0))}},
       runtime(),
       {},
       {},
       {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,  // one active row needs the preamble
        0x41800003, 0x18A18000,                          // inactive: no barrier
        0x19251000, 0x19350000, 0x18A13400,              // kernel
        0x41800003, 0x187130C0, 0x18A18010,              // active: barrier, then the row
        0x1904C1F0, 0x43000000},
       {0x60000, 0x60040},
       ""},
      {"profiled kernel",
       {0, {compute("k", {0x50000}, {}, {0x58100, 0x58104})}},
       runtime(),
       {},
       {0, 1, 0x58000, 0x58200},
       {0x19258000, 0x18A13180,                                      // initial
        0x19258100, 0x18A13180,                                      // before
        0x19251000, 0x19350000, 0x18A13400, 0x19258104, 0x18A13180,  // after
        0x19258200, 0x18A13180,                                      // final
        0x1904C1F0, 0x43000000},
       {},
       ""},
      {"profiled exchange",
       {0, {exchange(0x60000, row(0), {0x58100, 0x58104})}},
       runtime(),
       {},
       {0, 1, 0x58000, std::nullopt},
       {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x19258000, 0x18A13180,  // initial, after the preamble
        0x19258100, 0x18A13180,                                                  // before
        0x41800003, 0x187130C0, 0x18A18000, 0x19258104, 0x18A13180,              // after
        0x1904C1F0, 0x43000000},
       {0x60000},
       ""},
      {"final sample before the output phases",
       {},
       runtime(),
       {{}, {}, {inactive(0x73000)}},
       {0, 1, std::nullopt, 0x58200},
       {0x19258200, 0x18A13180, 0x19200001, 0x19373000, 0x18913140, 0x1904C1F0, 0x43000000},
       {},
       ""},
  };
  for (const auto& c : cases) run(c);
}

// Several rows contain two faults, and the expected message fixes which check runs first: the
// invocation count, then validation, then the completion symbol, then the host phases. Within
// validation the steps are taken in order, and a row's alignment is tested before its length.
TEST(Emit, Failures) {
  // Five inputs and three arguments make eight values, which would run from m3 into m10, the
  // return register of the kernel call. The row at 0x200000 is aligned and nine words long, so it
  // passes validation and is refused only when its call is encoded.
  const std::vector<Case> cases = {
      {"zero invocations before validation",
       {0, {compute("", {}, {})}},
       complete_only(),
       {},
       {0, 0, {}, {}},
       {},
       {},
       INVALID + "invocation count must be nonzero"},
      {"missing completion routine",
       {},
       {},
       {},
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_complete"},
      {"completion routine before host routines",
       {},
       {},
       {{inactive(0x72000)}, {}, {}},
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_complete"},
      {"validation before symbol lookup",
       {0, {compute("", {1}, {})}},
       {},
       {},
       {},
       {},
       {},
       INVALID + "compute symbol is empty"},
      {"missing kernel",
       {5, {compute("k", {0x50000}, {7, 0x12345678})}},
       complete_only(),
       {},
       {},
       {},
       {},
       INVALID + "tile 5 references missing kernel symbol k"},
      {"kernel not callable",
       {0, {compute("k", {0x50000}, {})}},
       {{COMPLETE_NAME, COMPLETE}, {"k", 0x4D002}},
       {},
       {},
       {},
       {},
       ENCODE + "call operand"},
      {"no inputs",
       {0, {compute("k", {}, {1})}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "kernel k needs 1 input/argument registers; 1..=7 are supported"},
      {"no inputs and no arguments",
       {0, {compute("k", {}, {})}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "kernel k needs 0 input/argument registers; 1..=7 are supported"},
      {"eight values",
       {0, {compute("k", {1, 2, 3, 4, 5}, {6, 7, 8})}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "kernel k needs 8 input/argument registers; 1..=7 are supported"},
      {"empty symbol", {0, {compute("", {1}, {})}}, runtime(), {}, {}, {}, {}, INVALID + "compute symbol is empty"},
      {"short row",
       {0, {exchange(0x60000, row(0, 8))}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row has 8 words, expected 9"},
      {"long row",
       {0, {exchange(0x60000, row(0, 10))}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row has 10 words, expected 9"},
      {"empty row",
       {0, {exchange(0x60000, {})}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row has 0 words, expected 9"},
      {"misaligned row",
       {0, {exchange(0x60002, row(0))}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row address is not word aligned"},
      {"alignment before length",
       {0, {exchange(0x60002, row(0, 8))}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row address is not word aligned"},
      {"first failing step wins",
       {0, {compute("k", {1}, {}), exchange(0x60000, row(0, 8)), compute("", {1}, {})}},
       runtime(),
       {},
       {},
       {},
       {},
       INVALID + "exchange row has 8 words, expected 9"},
      {"row beyond call range", {0, {exchange(0x200000, row(0))}}, runtime(), {}, {}, {}, {}, ENCODE + "call operand"},
      {"missing worker barrier",
       {0, {exchange(0x60000, row(0))}},
       complete_only(),
       {},
       {},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_worker_barrier"},
      {"missing sample routine",
       {},
       complete_only(),
       {},
       {0, 1, 0x58000, {}},
       {},
       {},
       INVALID + "missing runtime symbol zeq_stack_static_sample_cycle"},
  };
  for (const auto& c : cases) run(c);
}

// The display text puts the error's own context in front of the cause, while causes lists the
// cause without that prefix. The kind separates encoder failures from the Invalid errors that
// emission raises.
TEST(Emit, ExchangeErrorCauseChain) {
  const TileProgram program{0, {exchange(0x200000, row(0))}};
  const auto result = emit(program, runtime(), HostProgram{}, CodegenOptions{});
  ASSERT_FALSE(result.has_value());
  const auto& error = result.error();
  EXPECT_EQ(error.kind, CodegenErrorKind::Exchange);
  EXPECT_EQ(error.display(), "exchange encoding failed: exchange schedule is not encodable: call operand");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"exchange schedule is not encodable: call operand"});
}

// The table cases compare the addresses of placed rows but not their contents; here all nine words
// are compared.
TEST(Emit, PlacedRowCopiesTheRow) {
  const auto words = row(0x12345678);
  const TileProgram program{0, {exchange(0x60000, words)}};
  const auto result = emit(program, runtime(), HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->exchange_rows.size(), 1u);
  EXPECT_EQ(result->exchange_rows[0].address, 0x60000u);
  EXPECT_EQ(result->exchange_rows[0].words, words);
}

// Seven is allowed however it is split between inputs and arguments, as long as there is at least
// one input. A program without steps is valid too.
TEST(Emit, ValidateAcceptsSevenValues) {
  EXPECT_TRUE(validate(TileProgram{0, {compute("k", {1}, {2, 3, 4, 5, 6, 7})}}));
  EXPECT_TRUE(validate(TileProgram{0, {compute("k", {1, 2, 3, 4, 5, 6, 7}, {})}}));
  EXPECT_TRUE(validate(TileProgram{}));
}

// The predicate is asked about the first word alone, and it accepts rows that validate would
// refuse, such as the two-word and the empty one here. A compute step is no exchange and therefore
// not active.
TEST(Emit, ActiveExchange) {
  struct Case {
    std::string name;
    TileStep step;
    bool active;
  };
  const std::vector<Case> cases = {
      {"active row", exchange(0x60000, row(0)), true},
      {"inactive marker", exchange(0x60000, row(INACTIVE)), false},
      {"marker elsewhere", exchange(0x60000, {0, INACTIVE}), true},
      {"empty row", exchange(0x60000, {}), true},
      {"compute", compute("k", {1}, {}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(active_exchange(c.step), c.active) << c.name;
}

// The first word loads 0x58100 into m2 and the second calls the sample routine through m10.
TEST(Emit, CycleSample) {
  TileCode code;
  ASSERT_TRUE(emit_cycle_sample(code, runtime(), 0x58100));
  EXPECT_EQ(hex(code.words), hex({0x19258100, 0x18A13180}));

  // The address load comes before the routine is looked up.
  TileCode missing;
  const auto result = emit_cycle_sample(missing, complete_only(), 0x58100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), INVALID + "missing runtime symbol zeq_stack_static_sample_cycle");
  EXPECT_EQ(hex(missing.words), hex({0x19258100}));
}

// A failing call does not take back what it appended: the output, input and argument loads stay in
// the list. Callers must drop the code after an error, as emit does. The tile number appears in
// the message and not in the words.
TEST(Emit, KernelLookedUpAfterItsRegisterLoads) {
  TileCode code;
  const auto step = std::get<ComputeStep>(compute("k", {0x50000}, {7}));
  const auto result = emit_compute(code, 9, step, complete_only());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), INVALID + "tile 9 references missing kernel symbol k");
  EXPECT_EQ(hex(code.words), hex({0x19251000, 0x19350000, 0x19400007}));
}

// The inactive phase comes first and its routine is known, so emitting group by group would
// already have written its words. An empty list looks nothing up, which is why it succeeds even
// with an empty map.
TEST(Emit, HostPhaseSymbolsResolvedBeforeAnyWord) {
  TileCode code;
  const auto result =
      emit_host_phases(code, without(runtime(), HOST_RUN_NAME), {inactive(0x72000), active(0x70000, 0x71000)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), INVALID + "missing runtime symbol zeq_stack_static_host_run");
  EXPECT_TRUE(code.words.empty());

  TileCode empty;
  EXPECT_TRUE(emit_host_phases(empty, {}, {}));
  EXPECT_TRUE(empty.words.empty());
}

TEST(Emit, SymbolLookup) {
  EXPECT_EQ(symbol(runtime(), COMPLETE_NAME), COMPLETE);
  const auto missing = symbol(runtime(), "zeq_stack_static_nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CodegenErrorKind::Invalid);
  // The message is the bare text; the prefix held in INVALID is added by display.
  EXPECT_EQ(missing.error().message, "missing runtime symbol zeq_stack_static_nothing");
}

// --- generated programs on the emulator -------------------------------------

// Hand-assembled routines and data the generated code calls, each at its own
// address past the runtime and the completion area.
constexpr std::uint32_t KERNEL_CODE = 0x60000;
// The spacing of 0x40 bytes leaves room for 16 words, enough for a five-word phase or a nine-word
// row. The counter addresses further down must stay below 0x100000, because counting_code loads
// them with a single setzi of 20 bits.
constexpr std::uint32_t PHASE_CODE = 0x61000;  // phase i at PHASE_CODE + 0x40 * i
constexpr std::uint32_t ROW_CODE = 0x62000;    // row i at ROW_CODE + 0x40 * i
constexpr std::uint32_t OUTPUT = 0x70000;      // the kernel's output words
constexpr std::uint32_t PHASE_RUNS = 0x71000;  // runs of phase i at PHASE_RUNS + 4 * i
constexpr std::uint32_t ROW_RUNS = 0x71100;    // runs of row i at ROW_RUNS + 4 * i
constexpr std::uint32_t RUN_TABLES = 0x72000;  // run table i at RUN_TABLES + 0x10 * i
constexpr std::uint32_t SAMPLES = 0x73000;
// Not 0, so that an address computed from the tile number differs from the base: the tile's sync
// context lies 5 * 8 = 40 bytes above it.
constexpr std::uint32_t RUN_TILE = 5;
constexpr std::uint32_t SYNC_WORD = 0x41800003;

constexpr std::uint32_t phase_at(std::uint32_t i) { return PHASE_CODE + 0x40 * i; }
constexpr std::uint32_t row_at(std::uint32_t i) { return ROW_CODE + 0x40 * i; }
constexpr std::uint32_t run_table(std::uint32_t i) { return RUN_TABLES + 0x10 * i; }

// A refused operand is reported as a test failure and yields 0, a word that decodes to no
// instruction.
std::uint32_t op(const Word& word) {
  EXPECT_TRUE(word.has_value()) << word.error();
  return word.value_or(0);
}

// Counts its calls in output word 0 and keeps m3, m4 and m5 in words 1 to 3.
std::vector<std::uint32_t> kernel_code() {
  // m2 holds the output address and m15 is 0, so the last operand selects the word: offset 1 is
  // byte 4. The kernel uses m12 as scratch and leaves m3 to m5 as it received them. It returns
  // through m10, the register generated code calls kernels with.
  return {op(encode_ld32_m_immediate(12, 2, 15, 0)),
          op(encode_add_m_immediate(12, 12, 1)),
          op(encode_st32_m_immediate(12, 2, 15, 0)),
          op(encode_st32_m_immediate(3, 2, 15, 1)),
          op(encode_st32_m_immediate(4, 2, 15, 2)),
          op(encode_st32_m_immediate(5, 2, 15, 3)),
          op(encode_br_m(10))};
}

// Counts its runs in the word at `counter` and returns through m10.
std::vector<std::uint32_t> counting_code(std::uint32_t counter) {
  // Works in m12 and m13 alone, so it disturbs neither the stack in m11 nor the return addresses
  // in m9 and m10.
  return {op(encode_setzi_m(12, counter)), op(encode_ld32_m_immediate(13, 12, 15, 0)),
          op(encode_add_m_immediate(13, 13, 1)), op(encode_st32_m_immediate(13, 12, 15, 0)), op(encode_br_m(10))};
}

// An active exchange row of 9 words that counts its runs; the last words are
// never reached.
std::vector<std::uint32_t> counting_row(std::uint32_t i) {
  // Five instructions followed by four zero words, which brings the row to the nine that
  // validation demands. The first word is a setzi, not the inactive marker, so the row counts as
  // active.
  auto words = counting_code(ROW_RUNS + 4 * i);
  words.resize(9, 0);
  return words;
}

// The exchange sync word waits for the exchange fabric, which the emulator
// does not model (it decodes only the nine forms the tool writes). Tests of
// what surrounds an exchange replace it with `add m15, m15, 0`, which changes
// nothing.
enum class SyncWords { Kept, AsNoOps };

// GoogleTest builds a new fixture for each test, so every test links its own runtime and none sees
// symbols or state left by another.
class EmitRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto linked = test::link_runtime_for_program();
    // A fatal failure in SetUp makes GoogleTest skip the test body, which could not work without
    // the runtime.
    ASSERT_TRUE(linked.has_value());
    runtime = std::move(*linked);
  }

  std::uint32_t symbol_at(std::string_view name) const { return runtime.symbol(name); }

  // Emits the program against the linked runtime's symbols (and kernel k),
  // builds tile RUN_TILE's image around it, adds the kernel, four phases and
  // the placed exchange rows, and runs it.
  std::optional<emulator::TileResult> run(const TileProgram& program, const HostProgram& host, CodegenOptions options,
                                          SyncWords sync = SyncWords::Kept,
                                          std::uint64_t max_steps = emulator::DEFAULT_MAX_STEPS) {
    // A copy of the image's symbols, so that k exists for this run alone and the linked image
    // stays as it was.
    SymbolMap symbols(image.symbols.begin(), image.symbols.end());
    symbols["k"] = KERNEL_CODE;
    // Overrides whatever the test passed: the loop's absolute targets are right only if the code
    // is emitted for the address at which build_tile places it.
    options.code_address = code_address;
    const auto generated = emit(program, symbols, host, options);
    EXPECT_TRUE(generated.has_value()) << generated.error();
    // The failure is already recorded above; the empty result lets the test stop at its own
    // ASSERT.
    if (!generated) return std::nullopt;

    std::vector<std::uint8_t> code = generated->bytes;
    if (sync == SyncWords::AsNoOps) {
      for (std::size_t i = 0; i + 4 <= code.size(); i += 4) {
        // One word replaces one word, so no address or branch target moves. Comparing values is
        // enough to find the sync words, because no instruction form has the opcode 0x41.
        if (load_le32(&code[i]) == SYNC_WORD) store_le32(&code[i], op(encode_add_m_immediate(15, 15, 0)));
      }
    }
    const auto tile = driver::build_tile(RUN_TILE, image, code_address, code);
    EXPECT_TRUE(tile.has_value()) << tile.error();
    if (!tile) return std::nullopt;

    // Growing a deque at its end leaves the existing elements in place, so a segment that refers
    // to an earlier vector's bytes stays valid. The storage has to live until the run is over.
    std::deque<std::vector<std::uint8_t>> storage;
    auto input = test::emulator_input(*tile);
    auto place = [&](std::uint32_t address, const std::vector<std::uint32_t>& words) {
      auto& bytes = storage.emplace_back(le32_bytes(words));
      input.segments.push_back({address, bytes, static_cast<std::uint32_t>(bytes.size())});
    };
    place(KERNEL_CODE, kernel_code());
    // All four phases are placed whether or not the program calls them, so a call to the wrong one
    // shows up in its counter.
    for (std::uint32_t i = 0; i < 4; ++i) place(phase_at(i), counting_code(PHASE_RUNS + 4 * i));
    // The rows are not part of the tile's code; they go to the addresses that emit reported for
    // them.
    for (const auto& row : generated->exchange_rows) place(row.address, row.words);

    emulator::RunOptions run_options;
    // Ends a program whose loop does not stop.
    run_options.max_steps = max_steps;
    auto result = test::run_tile(input, run_options);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    if (!result) return std::nullopt;
    return std::move(*result);
  }

  // Parked in the completion routine with completion word 1, the stack and
  // the zero register as start left them.
  void expect_completed(const emulator::TileResult& result) const {
    // ASSERT leaves this helper but not the test that called it, so the checks after the call
    // still run.
    ASSERT_EQ(result.state, emulator::TileState::Parked) << emulator::reason(result);
    EXPECT_GT(result.pc, symbol_at(zeq21::COMPLETE_SYMBOL));
    // The generated program starts at code_address, so a pc below it and above the entry of the
    // completion routine lies in the runtime, not in the program.
    EXPECT_LT(result.pc, code_address);
    EXPECT_EQ(emulator::read_word(result, zeq21::COMPLETION_ADDRESS), 1u);
    // Holds after a loop only if the epilogue gave back the eight bytes of the counter slot.
    EXPECT_EQ(result.registers[11], zeq21::WORKER_BASE);
    // Generated loads and stores add m15 to their address, so any other value would shift the
    // counter slot.
    EXPECT_EQ(result.registers[15], 0u);
  }

  static std::uint32_t word(const emulator::TileResult& result, std::uint32_t address) {
    const auto value = emulator::read_word(result, address);
    EXPECT_TRUE(value.has_value()) << address;
    // An unreadable address fails the check above; the odd fallback keeps the caller's comparison
    // from matching by chance.
    return value.value_or(0xDEADBEEF);
  }

  test::LinkedRuntime runtime;
  // Both references point into runtime. SetUp assigns to that same object, so they show the linked
  // values from then on.
  const linker::LinkedImage& image = runtime.image;
  const std::uint32_t& code_address = runtime.code_address;
};

TEST_F(EmitRunTest, TheDriversProgramCompletes) {
  const auto result = run(TileProgram{}, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  // Without an active exchange there is no preamble, and hence no write to a special register.
  EXPECT_TRUE(result->puts.empty());
}

// The kernel stores what it finds in m3, m4 and m5, so the output words show that the arguments
// start right behind the single input.
TEST_F(EmitRunTest, KernelInvocationLoadsItsRegisters) {
  const TileProgram program{RUN_TILE, {ComputeStep{"k", OUTPUT, {0x70100}, {7, 0x12345678}, {}}}};
  const auto result = run(program, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  EXPECT_EQ(word(*result, OUTPUT), 1u) << "one call";
  EXPECT_EQ(word(*result, OUTPUT + 4), 0x70100u) << "the input in m3";
  EXPECT_EQ(word(*result, OUTPUT + 8), 7u) << "the first argument in m4";
  EXPECT_EQ(word(*result, OUTPUT + 12), 0x12345678u) << "a three-word constant in m5";
}

// Phase i counts in the word at PHASE_RUNS + 4 * i. Phase 2 is emitted before the loop head and
// must run once, while phases 0 and 1 and the kernel lie inside the loop and must run three times.
TEST_F(EmitRunTest, InvocationLoopRunsTheBodyEachTime) {
  const TileProgram program{RUN_TILE, {ComputeStep{"k", OUTPUT, {0x70100}, {}, {}}}};
  HostProgram host;
  host.initialize = {inactive(phase_at(2))};
  host.inputs = {active(phase_at(0), run_table(0))};
  host.outputs = {inactive(phase_at(1))};
  CodegenOptions options;
  options.invocations = 3;
  const auto result = run(program, host, options);
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  EXPECT_EQ(word(*result, OUTPUT), 3u) << "kernel calls";
  EXPECT_EQ(word(*result, PHASE_RUNS + 0), 3u) << "input phase runs";
  EXPECT_EQ(word(*result, run_table(0)), 3u) << "groups run through the table";
  EXPECT_EQ(word(*result, PHASE_RUNS + 4), 3u) << "output phase runs";
  EXPECT_EQ(word(*result, PHASE_RUNS + 8), 1u) << "initialisation runs once";
  // The prologue lowers m11 by eight, which puts the slot here. The decremented counter is stored
  // before the exit test, so the last pass leaves 0 behind.
  EXPECT_EQ(word(*result, zeq21::WORKER_BASE - 8), 0u) << "the invocation counter ran down";
}

TEST_F(EmitRunTest, InvocationCounterAboveTwentyBits) {
  // An empty body: each further pass costs the same six instructions (load,
  // decrement and store the counter, the exit test, the two-word jump back),
  // so the step counts show the exact number of passes.
  CodegenOptions options;
  options.invocations = 2;
  const auto two = run(TileProgram{}, HostProgram{}, options);
  // This count does not fit the 20 bits of one setzi. Were the upper bits lost, 0x100001 would run
  // as a single pass.
  options.invocations = 0x100001;
  // A little over a million passes of six instructions take about 6.3 million steps, so the run
  // gets a limit of its own above that.
  const auto many = run(TileProgram{}, HostProgram{}, options, SyncWords::Kept, 10'000'000);
  ASSERT_TRUE(two.has_value() && many.has_value());
  expect_completed(*two);
  expect_completed(*many);
  // Two more words load a counter that needs three.
  EXPECT_EQ(many->steps, two->steps + 6 * (0x100001 - 2) + 2);
}

// The expected readings rise by one per sample: the first pass takes 1 to 4 and the second 5 to 8,
// in the order initial, before, after, final. A missing, extra or swapped sample changes at least
// one of them.
TEST_F(EmitRunTest, CycleSamplesAreTakenInOrder) {
  StepProfile profile{SAMPLES + 4, SAMPLES + 8};
  const TileProgram program{RUN_TILE, {ComputeStep{"k", OUTPUT, {0x70100}, {}, profile}}};
  CodegenOptions options;
  options.invocations = 2;
  options.initial_profile_address = SAMPLES;
  options.final_profile_address = SAMPLES + 12;
  const auto result = run(program, HostProgram{}, options);
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  // Four samples per pass; the second pass overwrote the first.
  EXPECT_EQ(word(*result, SAMPLES), 5u);
  EXPECT_EQ(word(*result, SAMPLES + 4), 6u);
  EXPECT_EQ(word(*result, SAMPLES + 8), 7u);
  EXPECT_EQ(word(*result, SAMPLES + 12), 8u);
  EXPECT_EQ(word(*result, OUTPUT), 2u);
}

TEST_F(EmitRunTest, HostRunsAndRepeatedCalls) {
  HostProgram host;
  // These five phases form three groups: twice phase 0, then phases 1 and 2, then phase 3. The
  // second entry can do without a run table because the head of its group has one.
  host.inputs = {active(phase_at(0), run_table(0)), active(phase_at(0), std::nullopt), inactive(phase_at(1)),
                 inactive(phase_at(2)), active(phase_at(3), run_table(3))};
  const auto result = run(TileProgram{}, host, CodegenOptions{});
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  EXPECT_EQ(word(*result, PHASE_RUNS + 0), 2u) << "a group of two active phases";
  EXPECT_EQ(word(*result, run_table(0)), 1u);
  EXPECT_EQ(word(*result, PHASE_RUNS + 4), 2u) << "a group of two inactive phases runs the first";
  // Only the address of the group's head reaches the repeat routine, so phase 1 runs twice and
  // phase 2 not at all.
  EXPECT_EQ(word(*result, PHASE_RUNS + 8), 0u);
  EXPECT_EQ(word(*result, PHASE_RUNS + 12), 1u);
  EXPECT_EQ(word(*result, run_table(3)), 1u);
}

TEST_F(EmitRunTest, ExchangeStopsAtTheSyncWord) {
  const TileProgram program{RUN_TILE, {ExchangeStep{row_at(0), counting_row(0), {}}}};
  const auto result = run(program, HostProgram{}, CodegenOptions{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state, emulator::TileState::Trapped);
  // Two puts, a setzi and a third put make four words, so the sync word is the fifth, 16 bytes
  // into the program.
  EXPECT_EQ(result->pc, code_address + 16) << "after the four preamble words";
  EXPECT_EQ(result->word, SYNC_WORD);
  // The first two registers receive m15, which is 0; the third receives m8, which the preamble has
  // just set to 1.
  const std::vector<emulator::PutRecord> preamble = {{0xA7, 0}, {0xA4, 0}, {0xA6, 1}};
  EXPECT_EQ(result->puts, preamble);
  // The trap comes before the jump to the completion routine, so the completion word was not
  // written.
  EXPECT_EQ(word(*result, zeq21::COMPLETION_ADDRESS), 0u);
}

TEST_F(EmitRunTest, ExchangesPassTheWorkerBarrierAndCallTheirRows) {
  const TileProgram program{RUN_TILE,
                            {ExchangeStep{row_at(0), counting_row(0), {}}, ComputeStep{"k", OUTPUT, {0x70100}, {}, {}},
                             ExchangeStep{row_at(1), counting_row(1), {}}}};
  CodegenOptions options;
  options.invocations = 2;
  const auto result = run(program, HostProgram{}, options, SyncWords::AsNoOps);
  ASSERT_TRUE(result.has_value());
  expect_completed(*result);
  // For tile 5 this is 40 bytes above WORKER_BASE. The first word counts the barriers: two active
  // rows in each of two passes give 4. The second must still be (5 + 1) * 8 = 48.
  const std::uint32_t sync_context = zeq21::WORKER_BASE + RUN_TILE * 8;
  EXPECT_EQ(word(*result, sync_context), 4u) << "one barrier per active row and pass";
  EXPECT_EQ(word(*result, sync_context + 4), (RUN_TILE + 1) * 8) << "the PRNG seed stays";
  EXPECT_EQ(word(*result, ROW_RUNS), 2u);
  EXPECT_EQ(word(*result, ROW_RUNS + 4), 2u);
  EXPECT_EQ(word(*result, OUTPUT), 2u);
  // The preamble sits behind the loop head, so its three puts occur in both passes, yet not once
  // more for the second active row.
  const std::vector<emulator::PutRecord> preamble = {{0xA7, 0}, {0xA4, 0}, {0xA6, 1}, {0xA7, 0}, {0xA4, 0}, {0xA6, 1}};
  EXPECT_EQ(result->puts, preamble) << "the preamble once per pass";
}

}  // namespace
}  // namespace zeq::codegen
