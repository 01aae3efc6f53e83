// The decoder against the encoders: random operands of every form come back
// unchanged, known words decode to their instructions, and a word decodes
// exactly when a hand-written reading of the encoding table accepts it.
#include "codegen/decoder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codegen/disassembler.hpp"
#include "codegen/encoder.hpp"
#include "testing/printers.hpp"

namespace zeq::codegen {
namespace {

// A valid instruction of `form` with random operands.
Instruction random_instruction(Form form, std::mt19937& random) {
  const FormLayout& f = layout(form);
  Instruction instruction;
  instruction.form = form;
  std::uniform_int_distribution<int> reg(0, 15);
  for (std::uint8_t i = 0; i < f.register_count; ++i) {
    instruction.registers[i] = static_cast<std::uint8_t>(reg(random));
  }
  auto pick = [&](std::int32_t low, std::int32_t high) {
    return std::uniform_int_distribution<std::int32_t>(low, high)(random);
  };
  switch (f.immediate) {
    case ImmediateKind::None:
      break;
    case ImmediateKind::Special:
      instruction.immediate = pick(0, 255);
      break;
    case ImmediateKind::Unsigned:
      instruction.immediate = pick(0, (1 << f.immediate_width) - 1);
      break;
    case ImmediateKind::Signed:
      instruction.immediate = pick(-32768, 32767);
      break;
    case ImmediateKind::CodeAddress:
      instruction.immediate = pick(0, 0x1FFFFC / 4) * 4;
      break;
  }
  return instruction;
}

// The same instruction through the form's own encoder.
Word encode_by_name(const Instruction& i) {
  const auto& r = i.registers;
  const auto value = i.immediate;
  switch (i.form) {
    case Form::Br:
      return encode_br_m(r[0]);
    case Form::Put:
      return encode_put_special_m(static_cast<std::uint8_t>(value), r[0]);
    case Form::Setzi:
      return encode_setzi_m(r[0], static_cast<std::uint32_t>(value));
    case Form::Add:
      return encode_add_m_immediate(r[0], r[1], value);
    case Form::Shl:
      return encode_shl_m_immediate(r[0], r[1], static_cast<std::uint16_t>(value));
    case Form::Brz:
      return encode_brz_m_immediate(r[0], static_cast<std::uint32_t>(value));
    case Form::Call:
      return encode_call_m_immediate(r[0], static_cast<std::uint32_t>(value));
    case Form::Ld32:
      return encode_ld32_m_immediate(r[0], r[1], r[2], static_cast<std::uint16_t>(value));
    case Form::St32:
      return encode_st32_m_immediate(r[0], r[1], r[2], static_cast<std::uint16_t>(value));
  }
  return 0u;
}

// The encoding table read by hand, independently of the form table: whether
// `word` is an instruction at all.
bool table_accepts(std::uint32_t word) {
  switch (word >> 24) {
    case 0x43:  // br: only the register; put: register, sub-opcode 8, special
      return (word & 0x000FFFFF) == 0 || (word & 0x000FFF00) == 0x00008000;
    case 0x42:  // shl: sub-opcode 0xA
      return (word & 0x0000F000) == 0x0000A000;
    case 0x13:  // brz, call: targets below 0x200000
    case 0x18:
      return (word & 0x00080000) == 0;
    case 0x19:  // setzi, add, ld32, st32 use every bit
    case 0x22:
    case 0x01:
    case 0x4F:
      return true;
    default:
      return false;
  }
}

TEST(Decoder, RandomOperandsOfEveryFormComeBack) {
  std::mt19937 random(12);
  for (const FormLayout& form : forms()) {
    for (int n = 0; n < 2000; ++n) {
      const Instruction instruction = random_instruction(form.form, random);
      const Word word = encode(instruction);
      ASSERT_TRUE(word.has_value()) << word.error();
      const Word named = encode_by_name(instruction);
      ASSERT_TRUE(named.has_value()) << named.error();
      ASSERT_EQ(*word, *named) << disassemble(instruction);
      const auto decoded = decode(*word);
      ASSERT_TRUE(decoded.has_value()) << fmt::format("0x{:08x} {}", *word, disassemble(instruction));
      ASSERT_EQ(*decoded, instruction) << fmt::format("0x{:08x}", *word);
    }
  }
}

TEST(Decoder, KnownWords) {
  struct Case {
    std::uint32_t word;
    Instruction instruction;
  };
  const std::vector<Case> cases = {
      {0x43000000, {Form::Br, {0, 0, 0}, 0}},
      {0x43F00000, {Form::Br, {15, 0, 0}, 0}},
      {0x43F080A7, {Form::Put, {15, 0, 0}, 0xA7}},
      {0x430080FF, {Form::Put, {0, 0, 0}, 0xFF}},
      {0x19312345, {Form::Setzi, {3, 0, 0}, 0x12345}},
      {0x190FFFFF, {Form::Setzi, {0, 0, 0}, 0xFFFFF}},
      // add and shl: destination in 19-16, source in 23-20.
      {0x22BBFFF8, {Form::Add, {11, 11, 0}, -8}},
      {0x22527FFF, {Form::Add, {2, 5, 0}, 32767}},
      {0x22528000, {Form::Add, {2, 5, 0}, -32768}},
      {0x4274AFFF, {Form::Shl, {4, 7, 0}, 0xFFF}},
      {0x13013089, {Form::Brz, {0, 0, 0}, 0x4C224}},
      {0x1307FFFF, {Form::Brz, {0, 0, 0}, 0x1FFFFC}},
      {0x18A13040, {Form::Call, {10, 0, 0}, 0x4C100}},
      // ld32 and st32: base in 23-20, data register in 19-16, delta in 15-12.
      {0x01B0F000, {Form::Ld32, {0, 11, 15}, 0}},
      {0x01213004, {Form::Ld32, {1, 2, 3}, 4}},
      {0x4F213004, {Form::St32, {1, 2, 3}, 4}},
      {0x4FB0FFFF, {Form::St32, {0, 11, 15}, 4095}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:08x}", c.word));
    const auto decoded = decode(c.word);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.instruction) << disassemble(*decoded);
  }
}

TEST(Decoder, StrayBitsAreRejected) {
  struct Case {
    std::string name;
    std::uint32_t word;
  };
  const std::vector<Case> cases = {
      {"br with bits 19-16", 0x43010000},
      {"br with a low bit", 0x43000001},
      {"br with bit 11", 0x43000800},
      {"put with bits 19-16", 0x430880A7},
      {"put with bits 11-8", 0x430081A7},
      {"0x43 with sub-opcode 1", 0x43001000},
      {"0x43 with sub-opcode 0xA", 0x4300A000},
      {"0x43 with sub-opcode 0xF", 0x4300F000},
      {"shl with sub-opcode 0", 0x4200000C},
      {"shl with sub-opcode 8", 0x4200800C},
      {"brz target 0x200000", 0x13080000},
      {"call target 0x3ffffc", 0x180FFFFF},
      {"zero", 0x00000000},
      {"exchange sync word", 0x41800003},
      {"inactive row marker", 0x40C00000},
      {"all ones", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.word).has_value()) << c.name << ": " << disassemble(c.word);
  }
}

TEST(Decoder, EveryUnnamedBitOfEveryFormIsRejected) {
  std::mt19937 random(7);
  for (const FormLayout& form : forms()) {
    // Bits neither fixed by the form (opcode, sub-opcode) nor filled by operands.
    std::uint32_t fixed = 0xFF000000;
    if (form.form == Form::Br || form.form == Form::Put || form.form == Form::Shl) fixed |= 0xF000;
    const std::uint32_t unnamed = ~(fixed | operand_mask(form));
    for (int n = 0; n < 50; ++n) {
      const Word word = encode(random_instruction(form.form, random));
      ASSERT_TRUE(word.has_value());
      for (unsigned bit = 0; bit < 32; ++bit) {
        if ((unnamed >> bit & 1) == 0) continue;
        const std::uint32_t stray = *word | (1u << bit);
        EXPECT_FALSE(decode(stray).has_value()) << form.mnemonic << fmt::format(" 0x{:08x} bit {}", stray, bit);
      }
    }
  }
}

TEST(Decoder, AcceptsExactlyTheWordsOfTheEncodingTable) {
  std::mt19937 random(3);
  const std::vector<std::uint32_t> opcodes = {0x01, 0x13, 0x18, 0x19, 0x22, 0x42, 0x43, 0x4F};
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_int_distribution<std::size_t> which(0, opcodes.size() - 1);
  for (int n = 0; n < 300000; ++n) {
    std::uint32_t word = any(random);
    // Mostly known opcodes, with the low bits often thinned out so that the
    // fixed zero fields of br, put, shl, brz and call are hit.
    if (n % 4 != 0) word = (opcodes[which(random)] << 24) | (word & 0xFFFFFF);
    if (n % 3 == 0) word &= any(random) & any(random);
    const auto decoded = decode(word);
    ASSERT_EQ(decoded.has_value(), table_accepts(word)) << fmt::format("0x{:08x}", word);
    if (decoded) {
      const Word again = encode(*decoded);
      ASSERT_TRUE(again.has_value());
      ASSERT_EQ(*again, word);
    }
  }
  for (std::uint32_t opcode = 0; opcode < 256; ++opcode) {
    const bool known = std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
    if (!known) {
      EXPECT_FALSE(decode(opcode << 24).has_value()) << opcode;
    }
  }
}

}  // namespace
}  // namespace zeq::codegen
