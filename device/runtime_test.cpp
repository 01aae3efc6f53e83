// Tests of static_runtime.S against what the tool relies on: the contract
// symbols, the patch sites and the routines, as kvsc assembles them.
#include <elf.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "testing/elf_view.hpp"

namespace zeq::zeq21 {
namespace {

// Checks the runtime object as assembled, before linking, so symbol values here are offsets in a
// section and not addresses. The fixture assembles it for each test and keeps a parsed view; find
// and section search that view by name and return pointers into it, or null for a missing name,
// which the tests assert against before use. The tests cover the ELF identity, the placement of
// the symbols, the encoding of the words to be patched and the total size.
const std::vector<std::string_view> PATCH_SITES = {
    WORKER_SYNC_CONTEXT_BASE_SYMBOL, WORKER_BASE_SYMBOL,        PRNG_SEED_BASE_SYMBOL,
    PROGRAM_ADDRESS_SYMBOL,          COMPLETION_ADDRESS_SYMBOL,
};

const std::vector<std::string_view> ROUTINES = {
    ENTRY_SYMBOL, COMPLETE_SYMBOL, SAMPLE_CYCLE_SYMBOL, WORKER_BARRIER_SYMBOL, HOST_RUN_SYMBOL, REPEAT_CALL_SYMBOL,
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = test::assemble_runtime();
    ASSERT_TRUE(runtime.has_value());
    object = std::move(runtime->object);
    view = std::move(runtime->view);
  }

  const test::ElfSymbol* find(std::string_view name) const {
    for (const auto& symbol : view.symbols) {
      // Section symbols are passed over, so a lookup by name yields a label the source defines or
      // refers to.
      if (symbol.name == name && symbol.type != STT_SECTION) return &symbol;
    }
    return nullptr;
  }

  const test::ElfSection* section(std::string_view name) const {
    for (const auto& s : view.sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  std::vector<std::uint8_t> object;
  test::ElfView view;
};

TEST_F(RuntimeTest, ObjectIsForTheTileProcessor) {
  EXPECT_EQ(view.machine, ELF_MACHINE);
  EXPECT_EQ(view.type, static_cast<unsigned>(ET_REL));
}

TEST_F(RuntimeTest, ContractSymbolsAreGlobalAndInText) {
  std::vector<std::string_view> all = PATCH_SITES;
  all.insert(all.end(), ROUTINES.begin(), ROUTINES.end());
  for (const auto name : all) {
    const auto* symbol = find(name);
    ASSERT_NE(symbol, nullptr) << name;
    EXPECT_EQ(symbol->binding, static_cast<unsigned>(STB_GLOBAL)) << name;
    // One section with the entry: keeping the entry keeps every routine.
    EXPECT_EQ(symbol->section, ".text") << name;
    // Code addresses are stored divided by 4 in brz and call, so a routine off a word boundary
    // could not be reached.
    EXPECT_EQ(symbol->value % 4, 0u) << name;
  }
}

TEST_F(RuntimeTest, PatchSitesAreUnrelocatedSetziWithZeroImmediate) {
  const auto* text = section(".text");
  ASSERT_NE(text, nullptr);
  for (const auto name : PATCH_SITES) {
    const auto* symbol = find(name);
    ASSERT_NE(symbol, nullptr) << name;
    const auto word = test::word_at(*text, symbol->value);
    // The top 8 bits are the opcode, the next 4 the register and the low 20 the immediate:
    // 0x19500000 sets m5 to 0.
    EXPECT_EQ(word >> 24, 0x19u) << name << " labels a setzi";
    EXPECT_EQ(word & 0xFFFFF, 0u) << name;
    for (const auto& relocation : view.relocations) {
      // A relocation at a patch site would make the linker fill the same immediate that is patched
      // per tile.
      EXPECT_FALSE(relocation.section == ".text" && relocation.offset == symbol->value) << name;
    }
  }
  // Distinct sites, each with its own destination register.
  std::vector<std::uint32_t> registers;
  for (const auto name : PATCH_SITES) {
    const auto* symbol = find(name);
    ASSERT_NE(symbol, nullptr) << name;
    const auto word = test::word_at(*text, symbol->value);
    registers.push_back((word >> 20) & 0xF);
  }
  std::sort(registers.begin(), registers.end());
  // After sorting, equal registers would be neighbours, so finding no such pair proves that all
  // are distinct.
  EXPECT_EQ(std::adjacent_find(registers.begin(), registers.end()), registers.end());
}

TEST_F(RuntimeTest, ProgramAddressSiteFeedsTheBranchAfterIt) {
  const auto* text = section(".text");
  ASSERT_NE(text, nullptr);
  const auto* site = find(PROGRAM_ADDRESS_SYMBOL);
  ASSERT_NE(site, nullptr);
  const auto setzi = test::word_at(*text, site->value);
  const auto branch = test::word_at(*text, site->value + 4);
  // The branch must go through the register the setzi fills: a setzi of m3 has to be followed by
  // 0x43300000.
  EXPECT_EQ(branch, 0x43000000u | (((setzi >> 20) & 0xF) << 20));
}

TEST_F(RuntimeTest, SmallEnoughToEndBelowTheCompletionArea) {
  std::uint64_t total = 0;
  for (const auto& s : view.sections) {
    // Only allocated sections take tile memory. Adding each section's full alignment overestimates
    // the padding before it, so the sum is an upper bound, held against 0x58000 - 0x4C018 = 49128
    // bytes.
    if (s.flags & SHF_ALLOC) total += s.size + s.alignment;
  }
  EXPECT_LT(total, COMPLETION_ADDRESS - RUNTIME_START);
}

}  // namespace
}  // namespace zeq::zeq21
