// Links the assembled static runtime with the tile image linker exactly as the
// build does, checks the resolved relocations and the contract symbols, and
// then runs the linked runtime on a small model of a tile to see that start,
// completion and the routines do what their comments say.
//
// The tile model: 32-bit registers m0..m15; ld32/st32 address memory at
// base + delta + 4 * word offset; call puts the address of the next word in
// its return register; put has no effect here. A tile is parked when an
// instruction branches to itself.
#include <elf.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "support/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/printers.hpp"

namespace zeq::zeq21 {
namespace {

const std::vector<std::string_view> CONTRACT = {
    ENTRY_SYMBOL,
    COMPLETE_SYMBOL,
    WORKER_SYNC_CONTEXT_BASE_SYMBOL,
    WORKER_BASE_SYMBOL,
    PRNG_SEED_BASE_SYMBOL,
    PROGRAM_ADDRESS_SYMBOL,
    COMPLETION_ADDRESS_SYMBOL,
};

const std::vector<std::string_view> CALLED = {
    SAMPLE_CYCLE_SYMBOL,
    WORKER_BARRIER_SYMBOL,
    HOST_RUN_SYMBOL,
    REPEAT_CALL_SYMBOL,
};

// The first address at or after `address` where generated code may start.
constexpr std::uint32_t code_aligned(std::uint32_t address) {
  return (address + CODE_ALIGNMENT - 1) & ~(CODE_ALIGNMENT - 1);
}

std::uint32_t unwrap(const codegen::Word& word) {
  EXPECT_TRUE(word.has_value());
  return word.value_or(0);
}

class RuntimeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = test::assemble_runtime();
    ASSERT_TRUE(runtime.has_value());
    object = std::move(runtime->object);
    view = std::move(runtime->view);

    linker::LinkOptions options;
    options.image_base = IMAGE_BASE;
    options.regions = {{RUNTIME_START, EXECUTABLE_END}};
    options.entry_symbol = std::string(ENTRY_SYMBOL);
    options.retained_symbols = {std::string(COMPLETE_SYMBOL)};
    const std::span<const std::uint8_t> only(object);
    auto linked = linker::link(std::span(&only, 1), options);
    ASSERT_TRUE(linked.has_value()) << linked.error();
    image = std::move(*linked);
  }

  std::uint32_t symbol(std::string_view name) const {
    const auto found = image.symbols.find(std::string(name));
    EXPECT_NE(found, image.symbols.end()) << name;
    return found == image.symbols.end() ? 0 : found->second;
  }

  std::uint32_t linked_end() const {
    std::uint32_t end = 0;
    for (const auto& s : image.segments) end = std::max<std::uint32_t>(end, s.address + s.size);
    return end;
  }

  std::uint32_t linked_word(std::uint32_t address) const {
    for (const auto& s : image.segments) {
      if (address >= s.address && address + 4 <= s.address + s.size) {
        return load_le32(image.bytes.data() + s.offset + (address - s.address));
      }
    }
    ADD_FAILURE() << "address 0x" << std::hex << address << " is not linked";
    return 0;
  }

  std::vector<std::uint8_t> object;
  test::ElfView view;
  linker::LinkedImage image;
};

TEST_F(RuntimeLinkTest, ContractSymbolsArePresentAndTheRuntimeEndsBelowTheCompletionArea) {
  for (const auto name : CONTRACT) EXPECT_TRUE(image.symbols.contains(std::string(name))) << name;
  for (const auto name : CALLED) EXPECT_TRUE(image.symbols.contains(std::string(name))) << name;
  EXPECT_EQ(image.entry, RUNTIME_START);
  EXPECT_EQ(image.entry, symbol(ENTRY_SYMBOL));
  ASSERT_FALSE(image.segments.empty());
  const auto code = code_aligned(linked_end());
  // The generated jump to the completion routine is two words.
  EXPECT_LE(code + 8, COMPLETION_ADDRESS);
}

TEST_F(RuntimeLinkTest, RelocationsResolveToTheRightWords) {
  // Placed address of each object section, found through a symbol defined in it.
  std::map<std::string, std::uint32_t> section_address;
  for (const auto& s : view.symbols) {
    if (s.type == STT_SECTION || s.section.empty() || s.section == "*ABS*") continue;
    const auto found = image.symbols.find(s.name);
    if (found != image.symbols.end()) section_address[s.section] = found->second - s.value;
  }
  ASSERT_TRUE(section_address.contains(".text"));
  ASSERT_FALSE(view.relocations.empty());
  for (const auto& r : view.relocations) {
    ASSERT_TRUE(section_address.contains(r.section)) << r.section;
    std::uint32_t target = 0;
    if (section_address.contains(r.symbol) && !image.symbols.contains(r.symbol)) {
      target = section_address[r.symbol];  // a section symbol
    } else {
      target = symbol(r.symbol);
    }
    const std::uint32_t value = target + static_cast<std::uint32_t>(r.addend);
    const std::uint32_t location = section_address[r.section] + r.offset;
    const auto word = linked_word(location);
    std::uint32_t original = 0;
    for (const auto& s : view.sections) {
      if (s.name == r.section) original = test::word_at(s, r.offset);
    }
    SCOPED_TRACE(r.section + "+" + std::to_string(r.offset) + " -> " + r.symbol);
    switch (static_cast<RelocationType>(r.type)) {
      case RelocationType::Field20:
        EXPECT_EQ(word, (original & 0xFFF00000u) | value);
        break;
      case RelocationType::WordField19:
        EXPECT_EQ(value % 4, 0u);
        EXPECT_EQ(word, (original & ~0x7FFFFu) | (value / 4));
        break;
      case RelocationType::Absolute32:
        EXPECT_EQ(word, value);
        break;
      default:
        ADD_FAILURE() << "unexpected relocation type " << r.type;
    }
    // Every target lies in the linked runtime.
    EXPECT_GE(value, RUNTIME_START);
    EXPECT_LT(value, linked_end());
  }
}

// --- running the linked runtime ------------------------------------------

struct Tile {
  std::map<std::uint32_t, std::uint32_t> memory;  // word address -> word
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = ENTRY_ADDRESS;
  bool parked = false;

  std::uint32_t load(std::uint32_t address) const {
    EXPECT_EQ(address % 4, 0u) << "unaligned load";
    const auto found = memory.find(address);
    return found == memory.end() ? 0xDEADBEEF : found->second;  // uninitialised memory
  }
  void store(std::uint32_t address, std::uint32_t value) {
    EXPECT_EQ(address % 4, 0u) << "unaligned store";
    memory[address] = value;
  }

  // Runs until the tile parks; false when it does not within the step limit.
  bool run(std::size_t limit = 100000) {
    for (std::size_t step = 0; step < limit; ++step) {
      const auto w = load(pc);
      const auto op = w >> 24;
      const auto a = (w >> 20) & 0xF;
      const auto b = (w >> 16) & 0xF;
      const auto c = (w >> 12) & 0xF;
      auto next = pc + 4;
      switch (op) {
        case 0x43:
          if (c != 0x8) next = m[a];  // br; put changes nothing here
          break;
        case 0x19:
          m[a] = w & 0xFFFFF;
          break;
        case 0x22:
          m[b] = m[a] + static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
          break;
        case 0x42:
          m[b] = m[a] << (w & 0xFFF);
          break;
        case 0x13:
          if (m[a] == 0) next = (w & 0xFFFFF) * 4;
          break;
        case 0x18:
          m[a] = pc + 4;
          next = (w & 0xFFFFF) * 4;
          break;
        case 0x01:
          m[b] = load(m[a] + m[c] + 4 * (w & 0xFFF));
          break;
        case 0x4F:
          store(m[a] + m[c] + 4 * (w & 0xFFF), m[b]);
          break;
        default:
          ADD_FAILURE() << "unknown word 0x" << std::hex << w << " at 0x" << pc;
          return false;
      }
      if (next == pc) {
        parked = true;
        return true;
      }
      pc = next;
    }
    return false;
  }
};

class RuntimeRunTest : public RuntimeLinkTest {
 protected:
  static constexpr std::uint32_t TILE = 5;

  // Loads the linked image with the tile's patches, the entry stub and the
  // program words at the code address.
  Tile load(const std::vector<std::uint32_t>& program) {
    Tile tile;
    for (const auto& s : image.segments) {
      for (std::size_t i = 0; i + 4 <= s.size; i += 4) {
        const auto address = s.address + static_cast<std::uint32_t>(i);
        tile.memory[address] = load_le32(image.bytes.data() + s.offset + i);
      }
    }
    const std::map<std::string_view, std::uint32_t> patches = {
        {WORKER_SYNC_CONTEXT_BASE_SYMBOL, TILE * 8},
        {WORKER_BASE_SYMBOL, WORKER_BASE},
        {PRNG_SEED_BASE_SYMBOL, (TILE + 1) * 8},
        {PROGRAM_ADDRESS_SYMBOL, code_address()},
        {COMPLETION_ADDRESS_SYMBOL, COMPLETION_ADDRESS},
    };
    for (const auto& [name, value] : patches) {
      auto& w = tile.memory[symbol(name)];
      w = (w & 0xFFF00000u) | value;
    }
    tile.memory[ENTRY_ADDRESS] = unwrap(codegen::encode_setzi_m(0, image.entry));
    tile.memory[ENTRY_ADDRESS + 4] = unwrap(codegen::encode_br_m(0));
    tile.memory[COMPLETION_ADDRESS] = 0;
    for (std::size_t i = 0; i < program.size(); ++i) {
      tile.memory[code_address() + 4 * static_cast<std::uint32_t>(i)] = program[i];
    }
    return tile;
  }

  std::uint32_t code_address() const { return code_aligned(linked_end()); }

  std::vector<std::uint32_t> jump_to_complete() const {
    return {unwrap(codegen::encode_setzi_m(0, symbol(COMPLETE_SYMBOL))),
            unwrap(codegen::encode_br_m(0))};
  }

  bool inside_complete(std::uint32_t pc) const {
    const auto start = symbol(COMPLETE_SYMBOL);
    return pc >= start && pc < start + 64;
  }
};

TEST_F(RuntimeRunTest, StartRunsTheProgramAndCompleteRecordsCompletion) {
  auto tile = load(jump_to_complete());
  ASSERT_TRUE(tile.run());
  EXPECT_TRUE(inside_complete(tile.pc));
  EXPECT_EQ(tile.memory[COMPLETION_ADDRESS], 1u);
  EXPECT_EQ(tile.m[11], WORKER_BASE) << "stack starts at the worker base";
  EXPECT_EQ(tile.m[15], 0u);
  // The worker's sync context: no barrier yet, the PRNG seed.
  EXPECT_EQ(tile.memory[WORKER_BASE + TILE * 8], 0u);
  EXPECT_EQ(tile.memory[WORKER_BASE + TILE * 8 + 4], (TILE + 1) * 8);
}

TEST_F(RuntimeRunTest, CompletionWordStaysZeroUntilComplete) {
  // A program that parks before completing.
  auto tile = load({unwrap(codegen::encode_brz_m_immediate(15, code_address()))});
  tile.memory[COMPLETION_ADDRESS] = 0x77;  // stale contents are cleared by start
  ASSERT_TRUE(tile.run());
  EXPECT_EQ(tile.pc, code_address());
  EXPECT_EQ(tile.memory[COMPLETION_ADDRESS], 0u);
}

TEST_F(RuntimeRunTest, RoutinesKeepTheirRegisterContracts) {
  using namespace codegen;
  const std::uint32_t samples = 0x59000;
  const std::uint32_t run_table = 0x59100;
  const std::uint32_t counter = 0x59200;
  std::vector<std::uint32_t> program = {
      // The generated code's invocation slot: m11 lowered by 8, slot at m11 + m15.
      unwrap(encode_add_m_immediate(11, 11, -8)),
      unwrap(encode_setzi_m(0, 2)),
      unwrap(encode_st32_m_immediate(0, 11, 15, 0)),
      unwrap(encode_setzi_m(2, samples)),
      unwrap(encode_call_m_immediate(10, symbol(SAMPLE_CYCLE_SYMBOL))),
      unwrap(encode_setzi_m(2, samples + 4)),
      unwrap(encode_call_m_immediate(10, symbol(SAMPLE_CYCLE_SYMBOL))),
      unwrap(encode_call_m_immediate(7, symbol(WORKER_BARRIER_SYMBOL))),
      unwrap(encode_call_m_immediate(7, symbol(WORKER_BARRIER_SYMBOL))),
      unwrap(encode_setzi_m(2, 3)),
      unwrap(encode_setzi_m(3, run_table)),
      unwrap(encode_setzi_m(4, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(HOST_RUN_SYMBOL))),
      unwrap(encode_setzi_m(2, 2)),
      unwrap(encode_setzi_m(3, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(REPEAT_CALL_SYMBOL))),
      unwrap(encode_setzi_m(2, 0)),
      unwrap(encode_setzi_m(3, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(REPEAT_CALL_SYMBOL))),
      unwrap(encode_ld32_m_immediate(1, 11, 15, 0)),
      unwrap(encode_add_m_immediate(11, 11, 8)),
  };
  const auto finish = jump_to_complete();
  program.insert(program.end(), finish.begin(), finish.end());
  // Phase code after the program: counts its runs, returns through m10.
  const auto phase = code_address() + 4 * static_cast<std::uint32_t>(program.size());
  program[11] = unwrap(encode_setzi_m(4, phase));
  program[14] = unwrap(encode_setzi_m(3, phase));
  program[17] = unwrap(encode_setzi_m(3, phase));
  for (auto w : {encode_setzi_m(1, counter), encode_ld32_m_immediate(2, 1, 15, 0),
                 encode_add_m_immediate(2, 2, 1), encode_st32_m_immediate(2, 1, 15, 0),
                 encode_br_m(10)}) {
    program.push_back(unwrap(w));
  }

  auto tile = load(program);
  tile.memory[counter] = 0;
  tile.memory[run_table] = 0;
  ASSERT_TRUE(tile.run());
  EXPECT_TRUE(inside_complete(tile.pc));
  EXPECT_EQ(tile.memory[COMPLETION_ADDRESS], 1u);
  EXPECT_EQ(tile.memory[samples], 1u);
  EXPECT_EQ(tile.memory[samples + 4], 2u) << "samples are ordered";
  EXPECT_EQ(tile.memory[WORKER_BASE + TILE * 8], 2u) << "two barriers passed";
  EXPECT_EQ(tile.memory[run_table], 1u) << "one group ran through the table";
  EXPECT_EQ(tile.memory[counter], 5u) << "3 host runs + 2 repeated calls + 0";
  EXPECT_EQ(tile.m[1], 2u) << "the slot at m11 + m15 survived the routines";
  EXPECT_EQ(tile.m[11], WORKER_BASE);
}

}  // namespace
}  // namespace zeq::zeq21
