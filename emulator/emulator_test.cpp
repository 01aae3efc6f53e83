// The emulator's machine, instruction by instruction: each form's effect, the
// address arithmetic, parking, every trap, the step limit, segment placement
// and kept memory, the checks of a tile input, and the independence of the
// results from the number of threads.
#include "emulator/emulator.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::emulator {
namespace {

using test::encoded;
using test::run_tile;

// CODE is both the first address of the window and the entry point of the programs built here; END
// is the first address past the window, so END - 4 is its last word. All three constants are below
// 2^20, so a program can load each with a single setzi.
constexpr std::uint32_t CODE = zeq21::TILE_MEMORY_BASE;
constexpr std::uint32_t END = zeq21::TILE_MEMORY_END;
constexpr std::uint32_t DATA = 0x50000;

// These wrappers give the instruction word itself, so a program is a plain list of words in which
// raw values such as 0 or 0x41800003 can stand too. The destination register comes first; st32 and
// put have no destination, and st32 takes the stored register first while put takes the special
// register.
std::uint32_t setzi(std::uint8_t r, std::uint32_t value) { return encoded(codegen::encode_setzi_m(r, value)); }
std::uint32_t add(std::uint8_t d, std::uint8_t s, std::int32_t value) {
  return encoded(codegen::encode_add_m_immediate(d, s, value));
}
std::uint32_t shl(std::uint8_t d, std::uint8_t s, std::uint16_t count) {
  return encoded(codegen::encode_shl_m_immediate(d, s, count));
}
// The offset counts words, not bytes: ld32(5, 1, 15, 4095) with m1 = DATA reads DATA + 0x3FFC.
// Passing 15 as base or delta adds nothing, because m15 stays 0 in these programs.
std::uint32_t ld32(std::uint8_t d, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return encoded(codegen::encode_ld32_m_immediate(d, base, delta, offset));
}
std::uint32_t st32(std::uint8_t s, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return encoded(codegen::encode_st32_m_immediate(s, base, delta, offset));
}
std::uint32_t br(std::uint8_t r) { return encoded(codegen::encode_br_m(r)); }
std::uint32_t brz(std::uint8_t r, std::uint32_t target) { return encoded(codegen::encode_brz_m_immediate(r, target)); }
std::uint32_t call(std::uint8_t r, std::uint32_t target) {
  return encoded(codegen::encode_call_m_immediate(r, target));
}
std::uint32_t put(std::uint8_t special, std::uint8_t r) { return encoded(codegen::encode_put_special_m(special, r)); }
// The address of word `index` of the code.
constexpr std::uint32_t at(std::uint32_t index) { return CODE + 4 * index; }
// Parks at word `index`: m15 stays 0 in these programs.
std::uint32_t park(std::uint32_t index) { return brz(15, at(index)); }

// A tile image under construction; owns the bytes its segments borrow. Moves
// keep the bytes where they are; a copy would not, so there is none.
struct Image {
  Image() = default;
  // A std::vector of images relocates its elements by moving when it grows, so the spans in
  // `input` stay good. Declaring this constructor also leaves the struct without assignment, so an
  // Image can be returned or pushed but not assigned over.
  Image(Image&&) = default;
  Image(const Image&) = delete;

  // Growing a deque at its end keeps references to its elements valid, so segments placed earlier
  // still point at their bytes after later place calls.
  std::deque<std::vector<std::uint8_t>> storage;
  // Copying this member alone copies the spans and not the bytes; the Image must then live until
  // the run of the copy is over.
  TileInput input;

  Image& place(std::uint32_t address, const std::vector<std::uint32_t>& words, std::uint32_t memory_size = 0) {
    // The bytes go into storage before the segment is made, because the span has to point at the
    // kept vector and not at a temporary.
    auto& bytes = storage.emplace_back(le32_bytes(words));
    // Leaving memory_size at 0 means just as much memory as data: two words give 8 bytes. The
    // maximum keeps the rule that a segment's memory is at least as large as its data, which the
    // emulator relies on without checking.
    input.segments.push_back({address, bytes, std::max(memory_size, static_cast<std::uint32_t>(bytes.size()))});
    return *this;
  }
};

Image program(const std::vector<std::uint32_t>& code) {
  Image image;
  image.input.entry_point = CODE;
  image.place(CODE, code);
  return image;
}

// The tables below fill this struct by position, so a new field belongs at the end, and a case
// that sets a late field such as max_steps has to write {} for the ones before it.
struct Case {
  std::string name;
  std::vector<std::uint32_t> code;  // at CODE, the entry point
  // Further segments, from address to the words placed there; none may be needed, as the rest of
  // the window reads as zero.
  std::map<std::uint32_t, std::vector<std::uint32_t>> data;
  TileState state = TileState::Parked;
  std::uint64_t steps = 0;
  std::uint32_t pc = 0;
  // Empty means that the wording is not compared, not that an empty text is expected.
  std::string reason = {};
  std::map<std::uint8_t, std::uint32_t> registers = {};  // every other register must be 0
  std::map<std::uint32_t, std::uint32_t> memory = {};    // words expected after the run
  // Compared even when left out, so a case without this field expects that no put was executed.
  std::vector<PutRecord> puts = {};
  std::uint64_t max_steps = DEFAULT_MAX_STEPS;
};

// Runs a case twice, with and without the put log. A failed ASSERT here returns from this function
// only, so the calling test goes on with its next case; the scoped trace tells which case a
// failure belongs to.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  Image image = program(c.code);
  for (const auto& [address, words] : c.data) image.place(address, words);
  RunOptions options;
  options.max_steps = c.max_steps;
  const auto result = run_tile(image.input, options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // States are compared by name so that a failure prints words, with the reason beside them to
  // show what the tile did instead.
  EXPECT_EQ(state_name(result->state), state_name(c.state)) << reason(*result);
  EXPECT_EQ(result->steps, c.steps);
  EXPECT_EQ(result->pc, c.pc) << fmt::format("0x{:x}", result->pc);
  if (!c.reason.empty()) {
    EXPECT_EQ(reason(*result), c.reason);
  }
  for (std::uint8_t r = 0; r < 16; ++r) {
    // A register the case does not list has to be 0, so an instruction that writes a register it
    // should not touch fails the case too.
    const auto expected = c.registers.contains(r) ? c.registers.at(r) : 0u;
    EXPECT_EQ(result->registers[r], expected) << fmt::format("m{} = 0x{:x}", r, result->registers[r]);
  }
  for (const auto& [address, word] : c.memory) {
    // The options leave memory at KeptMemory::Window, so a word anywhere in the window can be read
    // back. An address that was not kept would give an empty optional, which is unequal to the
    // expected word.
    EXPECT_EQ(read_word(*result, address), word) << fmt::format("[0x{:x}]", address);
  }
  EXPECT_EQ(result->puts, c.puts);

  // Without the put log the run is the same, and keeps no puts.
  options.puts = KeptPuts::None;
  auto without_puts = run_tile(image.input, options);
  ASSERT_TRUE(without_puts.has_value());
  EXPECT_TRUE(without_puts->puts.empty());
  // The log is the one permitted difference. Once it is copied over, the defaulted equality
  // compares all the rest: steps, pc, cause, registers and memory.
  without_puts->puts = result->puts;
  EXPECT_EQ(*without_puts, *result);
}

TEST(Emulator, Instructions) {
  // Step counts include the parking branch, so one setzi and a park make 2. In the add case 5 - 8
  // gives 0xFFFFFFFD, and adding 3 wraps it to 0. The st32 case reaches 0x50000 + 0x100 + 4 * 3 =
  // 0x5010C. The last case needs a full 32-bit word in m1, more than setzi can load, so it shifts
  // the upper 20 bits, 0x19500, left by 12 and adds the lower 12, 9; those stay below 0x8000, so
  // sign extension does not disturb the sum.
  const std::vector<Case> cases = {
      {"setzi loads all 20 bits", {setzi(3, 0xFFFFF), park(1)}, {}, TileState::Parked, 2, at(1), "", {{3, 0xFFFFF}}},
      {"add sign-extends and wraps",
       {setzi(1, 5), add(2, 1, -8), add(3, 2, 3), add(4, 1, 32767), add(5, 1, -32768), park(5)},
       {},
       TileState::Parked,
       6,
       at(5),
       "",
       {{1, 5}, {2, 0xFFFFFFFD}, {3, 0}, {4, 32772}, {5, 0xFFFF8005}}},
      {"add with source and destination apart",
       {setzi(7, 0x100), add(9, 7, 1), park(2)},
       {},
       TileState::Parked,
       3,
       at(2),
       "",
       {{7, 0x100}, {9, 0x101}}},
      {"shl, and counts of 32 or more give 0",
       {setzi(1, 3), shl(2, 1, 31), shl(3, 1, 32), shl(4, 1, 4095), shl(5, 1, 0), shl(6, 1, 4), park(6)},
       {},
       TileState::Parked,
       7,
       at(6),
       "",
       {{1, 3}, {2, 0x80000000}, {3, 0}, {4, 0}, {5, 3}, {6, 0x30}}},
      {"st32 and ld32 at base + delta + 4 * offset",
       {setzi(1, DATA), setzi(2, 0x100), setzi(3, 0x12345), st32(3, 1, 2, 3), ld32(4, 1, 2, 3), ld32(5, 1, 15, 4095),
        park(6)},
       {{DATA + 0x3FFC, {0xABCD}}},
       TileState::Parked,
       7,
       at(6),
       "",
       {{1, DATA}, {2, 0x100}, {3, 0x12345}, {4, 0x12345}, {5, 0xABCD}},
       {{DATA + 0x10C, 0x12345}, {DATA + 0x108, 0}}},
      {"load address wraps modulo 2^32",
       {add(1, 15, -4), setzi(2, DATA + 4), ld32(3, 1, 2, 0), park(3)},
       {{DATA, {0xCAFE}}},
       TileState::Parked,
       4,
       at(3),
       "",
       {{1, 0xFFFFFFFC}, {2, DATA + 4}, {3, 0xCAFE}}},
      {"the last word of the window",
       {setzi(1, END - 4), setzi(2, 77), st32(2, 1, 15, 0), ld32(3, 1, 15, 0), park(4)},
       {},
       TileState::Parked,
       5,
       at(4),
       "",
       {{1, END - 4}, {2, 77}, {3, 77}},
       {{END - 4, 77}}},
      {"br jumps to its register",
       {setzi(0, at(3)), br(0), 0, setzi(5, 7), park(4)},
       {},
       TileState::Parked,
       4,
       at(4),
       "",
       {{0, at(3)}, {5, 7}}},
      {"brz falls through on a nonzero register",
       {setzi(1, 1), brz(1, at(0)), park(2)},
       {},
       TileState::Parked,
       3,
       at(2),
       "",
       {{1, 1}}},
      {"brz jumps on zero", {brz(1, at(2)), 0, park(2)}, {}, TileState::Parked, 2, at(2)},
      {"call writes the return address",
       {call(10, at(3)), park(1), 0, setzi(4, 1), br(10)},
       {},
       TileState::Parked,
       4,
       at(1),
       "",
       {{10, at(1)}, {4, 1}}},
      {"put records and changes nothing else",
       {setzi(1, 0x42), put(0xA7, 1), put(0x00, 15), put(0xFF, 1), park(4)},
       {},
       TileState::Parked,
       5,
       at(4),
       "",
       {{1, 0x42}},
       {},
       {{0xA7, 0x42}, {0x00, 0}, {0xFF, 0x42}}},
      {"a store changes code that already ran",
       // T (word 8): setzi m5, 1; br m10. Run T, write "setzi m5, 9" over its
       // first word, run T again.
       {setzi(1, setzi(5, 9) >> 12), shl(1, 1, 12), add(1, 1, setzi(5, 9) & 0xFFF), setzi(2, at(8)), call(10, at(8)),
        st32(1, 2, 15, 0), call(10, at(8)), park(7), setzi(5, 1), br(10)},
       {},
       TileState::Parked,
       12,
       at(7),
       "",
       {{1, 0x19500009}, {2, at(8)}, {5, 9}, {10, at(7)}},
       {{at(8), 0x19500009}}},
  };
  for (const auto& c : cases) check(c);
}

// Parking depends on the branch being taken and on its target being its own address. That is why
// an untaken brz to itself falls through, and why call, which is not a branch in this sense,
// repeats until the limit.
TEST(Emulator, Parking) {
  // The limit is tested on both sides of the parking branch: with setzi and park, a limit of 1
  // stops before the branch and a limit of 2 still ends as Parked. In the loop case setzi and br
  // alternate, so the 11th instruction is a setzi and pc is left at the br that did not run.
  const std::vector<Case> cases = {
      {"br to its own address",
       {setzi(0, at(1)), br(0)},
       {},
       TileState::Parked,
       2,
       at(1),
       fmt::format("parked by the branch to itself at 0x{:08x}", at(1)),
       {{0, at(1)}}},
      {"brz to its own address on zero", {brz(3, at(0))}, {}, TileState::Parked, 1, at(0)},
      {"brz to itself not taken does not park",
       {setzi(1, 1), brz(1, at(1)), park(2)},
       {},
       TileState::Parked,
       3,
       at(2),
       "",
       {{1, 1}}},
      {"call to itself never parks",
       {call(10, at(0))},
       {},
       TileState::StepLimit,
       100,
       at(0),
       "step limit of 100 instructions reached",
       {{10, at(1)}},
       {},
       {},
       100},
      {"a loop runs into the step limit",
       {setzi(0, at(0)), br(0)},
       {},
       TileState::StepLimit,
       11,
       at(1),
       "step limit of 11 instructions reached",
       {{0, at(0)}},
       {},
       {},
       11},
      {"a step limit of 0 runs nothing",
       {park(0)},
       {},
       TileState::StepLimit,
       0,
       at(0),
       "step limit of 0 instructions reached",
       {},
       {},
       {},
       0},
      {"the parking branch past the limit",
       {setzi(1, 1), park(1)},
       {},
       TileState::StepLimit,
       1,
       at(1),
       "step limit of 1 instruction reached",
       {{1, 1}},
       {},
       {},
       1},
      {"the parking branch at the limit",
       {setzi(1, 1), park(1)},
       {},
       TileState::Parked,
       2,
       at(1),
       "",
       {{1, 1}},
       {},
       {},
       2},
  };
  for (const auto& c : cases) check(c);
}

// The instruction that traps is not counted, so pc and steps tell the kinds apart: after setzi a
// bad load or store ends with 1 step and pc at that instruction, while a bad jump ends with 2
// steps, since the br was executed, and pc at the target it could not fetch.
TEST(Emulator, Traps) {
  // The load at END - 2 begins inside the window, so it is reported as unaligned and not as
  // outside. The wrapping store builds 0xFFFFFFFC with add, because setzi cannot load it; one word
  // further, 0xFFFFFFFC + 4 is 0 modulo 2^32, below the window.
  const std::vector<Case> cases = {
      {"a word that is no instruction",
       {setzi(1, 1), 0x41800003},
       {},
       TileState::Trapped,
       1,
       at(1),
       fmt::format("word 0x41800003 at 0x{:08x} is not an instruction", at(1)),
       {{1, 1}}},
      {"running off the code into zeroes",
       {setzi(1, 1)},
       {},
       TileState::Trapped,
       1,
       at(1),
       fmt::format("word 0x00000000 at 0x{:08x} is not an instruction", at(1)),
       {{1, 1}}},
      {"fetch past the window",
       {setzi(0, END), br(0)},
       {},
       TileState::Trapped,
       2,
       END,
       "fetch from 0x000e8000 outside the tile memory window",
       {{0, END}}},
      {"fetch below the window",
       {setzi(0, CODE - 4), br(0)},
       {},
       TileState::Trapped,
       2,
       CODE - 4,
       "fetch from 0x0004bffc outside the tile memory window",
       {{0, CODE - 4}}},
      {"fetch from an odd address",
       {setzi(0, at(8) + 2), br(0)},
       {},
       TileState::Trapped,
       2,
       at(8) + 2,
       fmt::format("fetch from 0x{:08x}, which is not a multiple of 4", at(8) + 2),
       {{0, at(8) + 2}}},
      {"load past the window",
       {setzi(1, END), ld32(2, 1, 15, 0)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "ld32 from 0x000e8000 outside the tile memory window",
       {{1, END}}},
      {"load below the window",
       {setzi(1, CODE - 4), ld32(2, 1, 15, 0)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "ld32 from 0x0004bffc outside the tile memory window",
       {{1, CODE - 4}}},
      {"load from an odd address",
       {setzi(1, DATA + 2), ld32(2, 1, 15, 0)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "ld32 from 0x00050002, which is not a multiple of 4",
       {{1, DATA + 2}}},
      {"load straddling the end",
       {setzi(1, END - 2), ld32(2, 1, 15, 0)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "ld32 from 0x000e7ffe, which is not a multiple of 4",
       {{1, END - 2}}},
      {"store past the window",
       {setzi(1, END - 4), st32(1, 1, 15, 1)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "st32 to 0x000e8000 outside the tile memory window",
       {{1, END - 4}}},
      {"store to an odd address",
       {setzi(1, DATA + 1), st32(1, 1, 15, 0)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "st32 to 0x00050001, which is not a multiple of 4",
       {{1, DATA + 1}}},
      {"store wrapping to address 0",
       {add(1, 15, -4), st32(1, 1, 15, 1)},
       {},
       TileState::Trapped,
       1,
       at(1),
       "st32 to 0x00000000 outside the tile memory window",
       {{1, 0xFFFFFFFC}}},
  };
  for (const auto& c : cases) check(c);
}

TEST(Emulator, EntryPointOutsideTheWindowTrapsBeforeTheFirstStep) {
  Image image = program({park(0)});
  // The code is still loaded at CODE; only the start moves to 0, so the very first fetch traps and
  // no instruction is counted.
  image.input.entry_point = 0;
  const auto result = run_tile(image.input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state, TileState::Trapped);
  EXPECT_EQ(result->steps, 0u);
  EXPECT_EQ(reason(*result), "fetch from 0x00000000 outside the tile memory window");
  // The pc lies outside the window, so there is no word to name and the field stays empty instead
  // of holding a made-up 0.
  EXPECT_FALSE(result->word.has_value());
}

TEST(Emulator, ResultNamesTheWordAtPc) {
  // The temporary Image lives until the end of this full expression, so its bytes outlast the run.
  // Keeping only its input for a later statement would leave the segments pointing at freed bytes.
  const auto trapped = run_tile(program({0x41800003}).input);
  ASSERT_TRUE(trapped.has_value());
  EXPECT_EQ(trapped->word, 0x41800003u);
  const auto parked = run_tile(program({setzi(1, 1), park(1)}).input);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->word, park(1));
}

TEST(Emulator, DefaultStepLimit) {
  // The br at word 1 goes to word 0 and not to itself, so this loops without parking. No options
  // are given, and the limit is written out below as a number, so a change of the default shows up
  // here.
  const auto result = run_tile(program({setzi(0, at(0)), br(0)}).input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state, TileState::StepLimit);
  EXPECT_EQ(result->steps, 1'000'000u);
  EXPECT_EQ(reason(*result), "step limit of 1000000 instructions reached");
}

TEST(Emulator, SegmentsArePlacedAndTheRestIsZero) {
  // The fifth load has base and delta m15, so it reads address 0 and traps before the park. That
  // is intended: registers and memory have to be reported for a trapped tile as well.
  Image image = program(
      {setzi(1, DATA), ld32(2, 1, 15, 0), ld32(3, 1, 15, 1), ld32(4, 1, 15, 0x400), ld32(5, 15, 15, 0), park(5)});
  // Six bytes are not a whole number of words, so place cannot make this segment and it is added
  // by hand. The word at DATA + 4 then mixes data and zero fill: bytes 5, 6, 0, 0 read as
  // 0x00000605.
  auto& bytes = image.storage.emplace_back(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  image.input.segments.push_back({DATA, bytes, 0x100});
  const auto result = run_tile(image.input);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state, TileState::Trapped) << "ld32 from address 0";
  EXPECT_EQ(result->registers[2], 0x04030201u);
  EXPECT_EQ(result->registers[3], 0x00000605u) << "data shorter than its memory size";
  // Offset 0x400 is 0x1000 bytes past DATA, beyond the segment's 0x100, so m4 below shows the fill
  // of the window itself.
  EXPECT_EQ(result->registers[4], 0u);
  ASSERT_EQ(result->memory.size(), 1u);
  EXPECT_EQ(result->memory[0].address, CODE);
  EXPECT_EQ(result->memory[0].bytes.size(), zeq21::TILE_MEMORY_SIZE);
}

TEST(Emulator, RequestedMemoryKeepsOnlyTheRanges) {
  Image image = program({setzi(1, DATA), setzi(2, 0x55), st32(2, 1, 15, 1), park(3)});
  // The ranges are not in address order, and the last is empty and starts inside the first; each
  // still gets its own copy, in this order.
  image.input.keep = {{DATA, 12}, {END - 4, 4}, {DATA + 4, 0}};
  RunOptions options;
  options.memory = KeptMemory::Requested;
  const auto result = run_tile(image.input, options);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->memory.size(), 3u);
  EXPECT_EQ(result->memory[0], (MemoryCopy{DATA, {0, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(result->memory[1], (MemoryCopy{END - 4, {0, 0, 0, 0}}));
  EXPECT_EQ(result->memory[2], (MemoryCopy{DATA + 4, {}}));
  // Two copies cover this address in some way: the empty one starts exactly here but holds
  // nothing, so the word has to come from the first, which holds DATA to DATA + 11.
  EXPECT_EQ(read_word(*result, DATA + 4), 0x55u);
  EXPECT_EQ(read_word(*result, DATA + 8), 0u);
  EXPECT_FALSE(read_word(*result, DATA + 10).has_value()) << "reaches past the range";
  EXPECT_FALSE(read_word(*result, CODE).has_value()) << "not kept";
  // read_memory has no alignment rule: these two bytes straddle the words at DATA and DATA + 4,
  // the last byte of a zero word and the low byte of 0x55.
  const auto bytes = read_memory(*result, DATA + 3, 2);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), (std::vector<std::uint8_t>{0, 0x55}));
}

// The segments come from a valid package, whose rules the package model's
// validation enforces; the emulator checks only the kept ranges it is asked
// for.
TEST(Emulator, InputChecks) {
  // The segments in the table borrow these bytes, so the vector has to outlive the runs.
  static const std::vector<std::uint8_t> four(4, 0);
  struct InputCase {
    std::string name;
    std::vector<TileSegment> segments;
    std::vector<MemoryRange> keep;
    std::string error;  // empty: accepted
  };
  // A range may end exactly at the end of the window, since its end is exclusive. In the last case
  // 0xFFFFFF00 + 0x200 is 0x100000100; in 32 bits the sum would wrap to 0x100, so both the check
  // and the message need a wider type.
  const std::vector<InputCase> cases = {
      {"the whole window", {{CODE, four, zeq21::TILE_MEMORY_SIZE}}, {}, ""},
      {"touching segments", {{DATA, four, 0x100}, {DATA + 0x100, four, 0x100}}, {}, ""},
      {"an empty segment inside another", {{DATA, four, 0x100}, {DATA + 8, {}, 0}}, {}, ""},
      {"kept range inside", {}, {{CODE, zeq21::TILE_MEMORY_SIZE}}, ""},
      {"kept range outside",
       {},
       {{END - 4, 8}},
       "cannot load tile: tile 3: kept range 0xe7ffc..0xe8004 lies outside the tile memory window"},
      {"kept range past 32 bits",
       {},
       {{0xFFFFFF00, 0x200}},
       "cannot load tile: tile 3: kept range 0xffffff00..0x100000100 lies outside the tile memory window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileInput input;
    input.physical_tile = 3;
    input.entry_point = CODE;
    input.segments = c.segments;
    input.keep = c.keep;
    // No options are passed, so the result keeps the whole window and the ranges in `keep` are not
    // needed for it; a bad one is an error all the same.
    const auto single = run_tile(input);
    // The default input in front has no kept ranges and is accepted, though its tile can only
    // trap. The error must come from the second input and name its physical tile, 3, not its
    // index, 1.
    const std::vector<TileInput> inputs = {TileInput{}, input};
    const auto several = run_tiles(inputs);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, which is what allows
      // error() here: on a result that holds a value it must not be called.
      EXPECT_TRUE(single.has_value()) << single.error().display();
      EXPECT_TRUE(several.has_value()) << several.error().display();
    } else {
      ASSERT_FALSE(single.has_value());
      EXPECT_EQ(single.error().kind, EmulatorErrorKind::Input);
      EXPECT_EQ(single.error().display(), c.error);
      EXPECT_TRUE(single.error().causes().empty());
      ASSERT_FALSE(several.has_value());
      EXPECT_EQ(several.error(), single.error());
    }
  }
}

// Small random programs: mostly valid words over a few registers, with
// addresses near the data area, so tiles run, loop, store, trap and park.
std::vector<std::uint32_t> random_code(std::mt19937& random) {
  std::uniform_int_distribution<int> kind(0, 9);
  // Only m0 to m3 are used, so that instructions often read what earlier ones wrote.
  std::uniform_int_distribution<int> reg(0, 3);
  std::uniform_int_distribution<int> index(0, 15);
  // These two words run first and give loads and stores a base in the data area; later random
  // words may overwrite m1 and m2.
  std::vector<std::uint32_t> code = {setzi(1, DATA), setzi(2, 8)};
  // The order in which a call's r() arguments are evaluated is up to the compiler, and the
  // distributions differ between standard libraries. A seed therefore fixes the programs within
  // one build, not across platforms, and tests should not expect particular words.
  auto r = [&] { return static_cast<std::uint8_t>(reg(random)); };
  // Sixteen words in all, so the targets at(0) to at(15) drawn for brz and call lie inside the
  // program.
  while (code.size() < 16) {
    switch (kind(random)) {
      case 0:
        code.push_back(setzi(r(), static_cast<std::uint32_t>(index(random))));
        break;
      case 1:
        code.push_back(add(r(), r(), index(random) - 8));
        break;
      case 2:
        code.push_back(shl(r(), r(), static_cast<std::uint16_t>(index(random))));
        break;
      case 3:
        // The base is m1, so with a delta of 0 and m1 unchanged the 16 offsets cover DATA to DATA
        // + 63.
        code.push_back(ld32(r(), 1, r(), static_cast<std::uint16_t>(index(random))));
        break;
      case 4:
        code.push_back(st32(r(), 1, r(), static_cast<std::uint16_t>(index(random))));
        break;
      case 5:
        code.push_back(brz(r(), at(static_cast<std::uint32_t>(index(random)))));
        break;
      case 6:
        // call leaves its return address in m3, the register the br case jumps through, so calls
        // can return; when m3 holds something else the jump may trap.
        code.push_back(call(3, at(static_cast<std::uint32_t>(index(random)))));
        break;
      case 7:
        code.push_back(put(static_cast<std::uint8_t>(index(random)), r()));
        break;
      case 8:
        code.push_back(br(3));
        break;
      default:
        // Any 32-bit value, so words that do not decode are run as well.
        code.push_back(std::uniform_int_distribution<std::uint32_t>()(random));
        break;
    }
  }
  return code;
}

// `count` tiles of random programs, numbered from 0, keeping `keep`.
std::vector<Image> random_images(unsigned seed, std::uint32_t count, const std::vector<MemoryRange>& keep) {
  // One generator serves all the tiles in turn, so adding a draw to random_code changes the
  // programs of the tiles after it too.
  std::mt19937 random(seed);
  std::vector<Image> images;
  for (std::uint32_t tile = 0; tile < count; ++tile) {
    images.push_back(program(random_code(random)));
    images.back().input.physical_tile = tile;
    images.back().input.keep = keep;
  }
  return images;
}

TEST(Emulator, ResultsDoNotDependOnTheThreadCount) {
  // The images stay alive in this vector because the inputs copied from them only borrow their
  // bytes. The kept ranges take in the area random stores aim at and the first two words of code.
  const std::vector<Image> images = random_images(21, 300, {{DATA, 64}, {CODE, 8}});
  std::vector<TileInput> inputs;
  for (const auto& image : images) inputs.push_back(image.input);

  RunOptions options;
  options.max_steps = 5000;
  options.memory = KeptMemory::Requested;
  std::map<TileState, int> states;
  std::vector<TileResult> one_by_one;
  for (const auto& input : inputs) {
    // Each tile run by itself is the reference for the shared runs below.
    auto result = run_tile(input, options);
    ASSERT_TRUE(result.has_value());
    ++states[result->state];
    one_by_one.push_back(std::move(*result));
  }
  // The programs reach every end.
  EXPECT_GT(states[TileState::Parked], 0);
  // Looking up a state that never occurred gives 0, so a change to the generator that loses one of
  // the three ends fails here instead of quietly weakening the comparison.
  EXPECT_GT(states[TileState::Trapped], 0);
  EXPECT_GT(states[TileState::StepLimit], 0);

  // 0 counts as one thread; more threads than tiles run as many as there are tiles.
  for (unsigned threads : {1u, 2u, 3u, 8u, 0u, 1000u}) {
    options.threads = threads;
    const auto results = run_tiles(inputs, options);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      // ASSERT stops at the first tile that differs, so one mistake does not print hundreds of
      // failures.
      ASSERT_EQ((*results)[i], one_by_one[i]) << "tile " << i << " with " << threads << " threads";
    }
  }
  options.threads = 8;
  const auto single = run_tiles(std::span(inputs).first(1), options);
  ASSERT_TRUE(single.has_value());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0], one_by_one[0]);
}

// Tiles that run long are shared among threads (threads_paid_for asks for
// all of them after the first tile here) and end as on one.
TEST(Emulator, LongTilesEndOnSeveralThreadsAsOnOne) {
  // Tile t adds t + 1 to m1 and stores it at DATA + 4 * (t % 4), forever.
  std::vector<Image> images;
  std::vector<TileInput> inputs;
  for (std::uint32_t t = 0; t < 12; ++t) {
    // After the setzi each pass is three instructions, and the brz on m15 is taken back to word 1,
    // which is not its own address, so the tile never parks. Tiles 0, 4 and 8 store to the same
    // address, so any memory shared between tiles would show in the kept bytes.
    images.push_back(program({setzi(2, DATA + 4 * (t % 4)), add(1, 1, static_cast<std::int32_t>(t + 1)),
                              st32(1, 2, 15, 0), brz(15, at(1))}));
    images.back().input.physical_tile = t;
    images.back().input.keep = {{DATA, 16}};
    inputs.push_back(images.back().input);
  }
  RunOptions options;
  // The limit is 1,048,579: one setzi and 349,526 full passes of three. It is also just over
  // THREAD_STEPS, so each tile left pays for a thread of its own; much shorter tiles would leave
  // the work to the calling thread.
  options.max_steps = THREAD_STEPS + 3;
  options.memory = KeptMemory::Requested;
  // Guards the premise of the test: after one tile the 11 left would pay for 11 threads, and the
  // cap brings that to 4.
  ASSERT_EQ(threads_paid_for(THREAD_STEPS + 3, 1, inputs.size() - 1, 4), 4u);
  options.threads = 1;
  const auto one = run_tiles(inputs, options);
  ASSERT_TRUE(one.has_value());
  options.threads = 4;
  const auto several = run_tiles(inputs, options);
  ASSERT_TRUE(several.has_value());
  ASSERT_EQ(several->size(), inputs.size());
  for (std::size_t t = 0; t < inputs.size(); ++t) {
    EXPECT_EQ((*several)[t], (*one)[t]) << "tile " << t;
    EXPECT_EQ((*one)[t].state, TileState::StepLimit);
    // m1 grows by t + 1 in each pass, so tile 0 ends at 349,526 and tile 1 at twice that. This
    // checks the result itself, where comparing the two runs would miss an error they share.
    EXPECT_EQ((*one)[t].registers[1], static_cast<std::uint32_t>((THREAD_STEPS + 2) / 3 * (t + 1)));
  }
}

// A run starts a thread for each THREAD_STEPS of the work left, estimated
// from the tiles run so far, up to the most asked for and the tiles left.
TEST(Emulator, ThreadsOnlyForWorkThatPaysForThem) {
  // The estimate is steps / done * left. In the case for three threads, 3 * THREAD_STEPS over 8
  // tiles with 8 left gives 3; ten steps short of two threads' work gives 1, so the quotient is
  // rounded down. With no tiles left the minimum of 1 wins over the cap. UINT64_MAX steps times
  // 1000 tiles does not fit in 64 bits, and the answer must still be the cap.
  const struct {
    const char* name;
    std::uint64_t steps;
    std::size_t done;
    std::size_t left;
    std::size_t most;
    std::size_t threads;
  } cases[] = {
      {"the default package's first tile", 27, 1, 1471, 8, 1},
      {"half the default package", 27 * 736, 736, 736, 8, 1},
      {"tiles of a thousand steps", 1000, 1, 1471, 8, 1},
      {"tiles of a million steps", 1'000'000, 1, 1471, 8, 8},
      {"work for three threads", 3 * THREAD_STEPS, 8, 8, 8, 3},
      {"just short of two", 2 * THREAD_STEPS - 10, 10, 10, 8, 1},
      {"no more than the tiles left", THREAD_STEPS * 100, 1, 3, 8, 3},
      {"none left", THREAD_STEPS * 100, 1, 0, 8, 1},
      {"one thread asked for", THREAD_STEPS * 100, 1, 100, 1, 1},
      {"steps that would overflow", UINT64_MAX, 1, 1000, 4, 4},
      {"tiles that ended at once", 0, 50, 1000, 8, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(threads_paid_for(c.steps, c.done, c.left, c.most), c.threads) << c.name;
}

// Every kept range is checked before any tile runs: the first bad one, in
// input order, is the error, whatever the number of threads.
TEST(Emulator, RunTilesReportsTheFirstBadInput) {
  Image good = program({park(0)});
  std::vector<TileInput> inputs;
  for (std::uint32_t i = 0; i < 10; ++i) {
    // The ten inputs share the bytes owned by `good`, which therefore has to stay alive until the
    // last run.
    inputs.push_back(good.input);
    inputs.back().physical_tile = i;
    if (i == 4 || i == 7) inputs.back().keep.push_back({END - 4, 8});
  }
  for (unsigned threads : {1u, 2u}) {
    RunOptions options;
    options.threads = threads;
    const auto ran = run_tiles(inputs, options);
    ASSERT_FALSE(ran.has_value());
    // `message` is the text without the "cannot load tile: " that display() puts in front.
    EXPECT_EQ(ran.error().message, "tile 4: kept range 0xe7ffc..0xe8004 lies outside the tile memory window");
  }
}

TEST(Emulator, ATileSeesNothingOfTheTileBefore) {
  // One thread runs both tiles on the same machine: the second must find
  // zeroed memory and its own code where the first had other code.
  Image writer = program({setzi(1, DATA), setzi(2, 9), st32(2, 1, 15, 0), setzi(3, 5), st32(3, 15, 1, 0xFFF), park(5)});
  // The reader loads the two words the writer stored, at DATA and at DATA + 4 * 0xFFF = 0x53FFC,
  // so clearing only the start of the memory would not be enough. Its words 1 to 4 differ from the
  // writer's, so running a leftover instruction would change registers or pc.
  Image reader =
      program({setzi(1, DATA), ld32(2, 1, 15, 0), ld32(3, 15, 1, 0xFFF), setzi(4, 1), brz(15, at(5)), park(5)});
  writer.input.physical_tile = 0;
  reader.input.physical_tile = 1;
  RunOptions options;
  options.threads = 1;
  const std::vector<TileInput> inputs = {writer.input, reader.input};
  const auto results = run_tiles(inputs, options);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].state, TileState::Parked);
  // Shows that the writer did store, without which the zeroes read by the second tile would prove
  // nothing.
  EXPECT_EQ(read_word((*results)[0], DATA), 9u);
  const auto& second = (*results)[1];
  EXPECT_EQ(second.state, TileState::Parked);
  EXPECT_EQ(second.physical_tile, 1u);
  EXPECT_EQ(second.registers[2], 0u);
  EXPECT_EQ(second.registers[3], 0u);
  EXPECT_EQ(second.registers[4], 1u);
  EXPECT_EQ(second.pc, at(5));
  EXPECT_EQ(read_word(second, DATA), 0u);
}

TEST(Emulator, NoTilesNoResults) {
  // An empty input is a success with no results, not an error.
  const auto results = run_tiles({});
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->empty());
}

TEST(Emulator, StateNames) {
  EXPECT_EQ(state_name(TileState::Parked), "parked");
  EXPECT_EQ(state_name(TileState::Trapped), "trapped");
  EXPECT_EQ(state_name(TileState::StepLimit), "step_limit");
}

}  // namespace
}  // namespace zeq::emulator
