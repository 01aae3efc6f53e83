// The disassembler: its text for each form, and the promise that its output
// assembles again with kvsc's assembler to the very same words, for random
// instructions, for words that are none, and for the linked default runtime.
#include "codegen/disassembler.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codegen/decoder.hpp"
#include "codegen/encoder.hpp"
#include "sdk/assembler.hpp"
#include "support/bytes.hpp"
#include "testing/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::codegen {
namespace {

// These rows pin the exact text: the mnemonic is padded to five columns, so br gets three extra
// spaces and setzi none. In 0x18A13040 the register nibble is 0xA, hence m10, and the low bits
// 0x13040 times four give the target 0x4c100. A word that decodes to nothing keeps its full value
// behind .word, as 0x43010000 does because br leaves bit 16 unused.
TEST(Disassembler, TextOfEveryForm) {
  struct Case {
    std::uint32_t word;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0x43000000, "br    m0"},
      {0x43F00000, "br    m15"},
      {0x43F080A7, "put   0xa7, m15"},
      {0x43008000, "put   0x0, m0"},
      {0x19000000, "setzi m0, 0x0"},
      {0x19D4C1D0, "setzi m13, 0x4c1d0"},
      {0x22BBFFF8, "add   m11, m11, -8"},
      {0x22528000, "add   m2, m5, -32768"},
      {0x22BB0008, "add   m11, m11, 8"},
      {0x4274AFFF, "shl   m4, m7, 4095"},
      {0x13013089, "brz   m0, 0x4c224"},
      {0x13000000, "brz   m0, 0x0"},
      {0x18A13040, "call  m10, 0x4c100"},
      {0x01B0F000, "ld32  m0, m11, m15, 0"},
      {0x4F213004, "st32  m1, m2, m3, 4"},
      {0x41800003, ".word 0x41800003"},
      {0x00000000, ".word 0x0"},
      {0x43010000, ".word 0x43010000"},
  };
  for (const auto& c : cases) EXPECT_EQ(disassemble(c.word), c.text) << fmt::format("0x{:08x}", c.word);
}

// Assembles `lines` as one .text section and returns its words.
std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "        " + line + "\n";
  const auto assembly = sdk::assemble("listing.S", text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a vector.
  EXPECT_TRUE(assembly.has_value()) << assembly.error();
  std::vector<std::uint32_t> words;
  // An empty list makes the caller's comparison with its own words fail instead of reading a
  // missing assembly.
  if (!assembly) return words;
  for (const auto& section : assembly->sections) {
    if (section.name != ".text") continue;
    // The listing holds plain numbers, no symbols, so a relocation would mean the words are not
    // final yet.
    EXPECT_TRUE(section.relocations.empty());
    for (std::size_t i = 0; i + 4 <= section.bytes.size(); i += 4) {
      words.push_back(load_le32(section.bytes.data() + i));
    }
  }
  return words;
}

TEST(Disassembler, RandomWordsAssembleAgain) {
  // The fixed seed repeats the same words on every run with the same library.
  std::mt19937 random(99);
  std::uniform_int_distribution<std::uint32_t> any;
  const std::vector<std::uint32_t> opcodes = {0x01, 0x13, 0x18, 0x19, 0x22, 0x42, 0x43, 0x4F};
  std::vector<std::uint32_t> words;
  std::vector<std::string> lines;
  std::size_t instructions = 0;
  for (int n = 0; n < 20000; ++n) {
    std::uint32_t word = any(random);
    // Seven words in eight get a known opcode; the eighth stays fully random and so mostly
    // exercises the .word path.
    if (n % 8 != 0) word = (opcodes[word % opcodes.size()] << 24) | (any(random) & 0xFFFFFF);
    // Thin out the low bits now and then so that br, put, shl, brz and call
    // words with their zero fields show up.
    if (n % 2 == 0) word &= 0xFFF00000 | (any(random) & any(random) & any(random));
    if (n % 5 == 0) word &= 0xFF0FFFFF | 0xF000;
    if (decode(word)) ++instructions;
    words.push_back(word);
    lines.push_back(disassemble(word));
  }
  // Without this floor the round trip could pass on .word lines alone.
  EXPECT_GT(instructions, 10000u);
  const auto assembled = assemble(lines);
  // One line must give one word; the loop below indexes both lists together.
  ASSERT_EQ(assembled.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(assembled[i], words[i]) << lines[i];
  }
}

TEST(Disassembler, LinkedDefaultRuntimeAssemblesAgain) {
  const auto linked = test::link_default_runtime();
  ASSERT_TRUE(linked.has_value());
  ASSERT_FALSE(linked->segments.empty());
  std::size_t instructions = 0;
  for (const auto& segment : linked->segments) {
    SCOPED_TRACE(fmt::format("segment at 0x{:x}", segment.address));
    // The loop below reads whole words, so a size that is no multiple of four would read past the
    // segment.
    ASSERT_EQ(segment.size % 4, 0u);
    std::vector<std::uint32_t> words;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < segment.size; i += 4) {
      const auto word = load_le32(linked->bytes.data() + segment.offset + i);
      if (decode(word)) ++instructions;
      words.push_back(word);
      lines.push_back(disassemble(word));
    }
    // Data inside a segment survives too, either as .word or as whatever instruction its bits
    // happen to spell.
    EXPECT_EQ(test::hex_words(assemble(lines)), test::hex_words(words));
  }
  EXPECT_GT(instructions, 40u) << "the runtime's code was disassembled";
}

}  // namespace
}  // namespace zeq::codegen
