// Instruction encoders: every field position and every operand limit at its edge.
#include "codegen/encoder.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "testing/printers.hpp"

namespace zeq::codegen {
namespace {

// Either the word an encoder must produce or the operand name it must reject.
struct Expect {
  std::uint32_t word = 0;
  std::string_view error;  // empty when the encoding succeeds
};

Expect ok(std::uint32_t word) { return {word, {}}; }
// The word 0 is only a filler; check never compares it when an operand name is set.
Expect rejects(std::string_view operand) { return {0, operand}; }

// The empty operand name selects the success branch, so a rejection case must carry a non-empty
// name. A failed ASSERT leaves only this function, and the caller's loop goes on with its next
// case.
void check(const Word& actual, const Expect& expect) {
  if (expect.error.empty()) {
    // Must be an ASSERT: the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(actual.has_value()) << actual.error();
    EXPECT_EQ(*actual, expect.word) << fmt::format("got 0x{:08X}, want 0x{:08X}", *actual, expect.word);
  } else {
    // The message dereferences the result, which is fine because gtest evaluates it only when the
    // assertion fails, that is, when a word is present.
    ASSERT_FALSE(actual.has_value()) << fmt::format("unexpected word 0x{:08X}", *actual);
    EXPECT_EQ(actual.error(), (ExchangeError{ExchangeErrorKind::Schedule, expect.error}));
  }
}

TEST(Encoder, BrM) {
  struct Case {
    std::uint8_t reg;
    Expect expect;
  };
  // Register 5 becomes 0x00500000 at bit 20. The rejected values are the first one past the field
  // and the largest a uint8_t can hold.
  const std::vector<Case> cases = {
      {0, ok(0x43000000)},
      {5, ok(0x43500000)},
      {15, ok(0x43F00000)},
      {16, rejects("branch register")},
      {255, rejects("branch register")},
  };
  for (const auto& c : cases) {
    // The trace adds the operands to any failure inside check, which would otherwise show the same
    // source lines for every case of the table.
    SCOPED_TRACE(fmt::format("br m{}", c.reg));
    check(encode_br_m(c.reg), c.expect);
  }
}

TEST(Encoder, SetziM) {
  struct Case {
    std::uint8_t reg;
    std::uint32_t immediate;
    Expect expect;
  };
  // Register 3 with 0x12345 gives 0x19000000 | 0x00300000 | 0x12345 = 0x19312345. 0xFFFFF is the
  // last value of the 20-bit field; 0x100000 would already touch the register field. Register and
  // immediate errors share one name here, so these cases do not show which test ran first.
  const std::vector<Case> cases = {
      {0, 0, ok(0x19000000)},
      {0, 0xFFFFF, ok(0x190FFFFF)},
      {3, 0x12345, ok(0x19312345)},
      {15, 0, ok(0x19F00000)},
      {15, 0xFFFFF, ok(0x19FFFFFF)},
      {2, 0x58000, ok(0x19258000)},
      {0, 0x100000, rejects("setzi operand")},
      {0, 0xFFFFFFFF, rejects("setzi operand")},
      {16, 0, rejects("setzi operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("setzi m{}, 0x{:x}", c.reg, c.immediate));
    check(encode_setzi_m(c.reg, c.immediate), c.expect);
  }
}

TEST(Encoder, PutSpecialM) {
  struct Case {
    std::uint8_t special;
    std::uint8_t reg;
    Expect expect;
  };
  // The 8 in bits 15-12 comes from the form's base word, not from an operand: 0xA7 with register
  // 15 gives 0x43008000 | 0x00F00000 | 0xA7. No case rejects the special number, because a uint8_t
  // cannot exceed the accepted 255.
  const std::vector<Case> cases = {
      {0xA7, 15, ok(0x43F080A7)}, {0xFF, 0, ok(0x430080FF)},  {0x00, 0, ok(0x43008000)},
      {0xA6, 8, ok(0x438080A6)},  {0xFF, 15, ok(0x43F080FF)}, {0x00, 16, rejects("put source register")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("put 0x{:x}, m{}", c.special, c.reg));
    check(encode_put_special_m(c.special, c.reg), c.expect);
  }
}

TEST(Encoder, AddMImmediate) {
  struct Case {
    std::uint8_t destination;
    std::uint8_t source;
    std::int32_t immediate;
    Expect expect;
  };
  // Negative immediates must appear as 16-bit two's complement without disturbing the registers:
  // -8 is stored as 0xFFF8. Both range edges are paired with the first value beyond them, and the
  // two int32_t extremes guard against a test made after narrowing, where the minimum would look
  // like 0.
  const std::vector<Case> cases = {
      {11, 11, -8, ok(0x22BBFFF8)},
      {0, 0, -1, ok(0x2200FFFF)},
      {11, 11, 8, ok(0x22BB0008)},
      // Source in bits 23-20, destination in 19-16.
      {1, 2, 0, ok(0x22210000)},
      {15, 15, 0, ok(0x22FF0000)},
      {2, 5, 32767, ok(0x22527FFF)},
      {2, 5, -32768, ok(0x22528000)},
      {2, 5, 32768, rejects("add immediate operand")},
      {2, 5, -32769, rejects("add immediate operand")},
      {2, 5, std::numeric_limits<std::int32_t>::min(), rejects("add immediate operand")},
      {2, 5, std::numeric_limits<std::int32_t>::max(), rejects("add immediate operand")},
      // The immediate is tested before the registers.
      {16, 0, 40000, rejects("add immediate operand")},
      {16, 0, 0, rejects("add register operand")},
      {0, 16, 0, rejects("add register operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("add m{}, m{}, {}", c.destination, c.source, c.immediate));
    check(encode_add_m_immediate(c.destination, c.source, c.immediate), c.expect);
  }
}

TEST(Encoder, ShlMImmediate) {
  struct Case {
    std::uint8_t destination;
    std::uint8_t source;
    std::uint16_t immediate;
    Expect expect;
  };
  // Destination 4 goes to bits 19-16 and source 7 to bits 23-20, so the word reads 0x4274AFFF,
  // with the fixed 0xA between registers and count. A count of 0x1000 would reach into that
  // nibble.
  const std::vector<Case> cases = {
      {0, 0, 12, ok(0x4200A00C)},
      {4, 7, 0xFFF, ok(0x4274AFFF)},
      {1, 2, 3, ok(0x4221A003)},
      {15, 15, 0, ok(0x42FFA000)},
      {0, 0, 0x1000, rejects("shift-left operand")},
      {0, 0, 0xFFFF, rejects("shift-left operand")},
      {16, 0, 0, rejects("shift-left operand")},
      {0, 16, 0, rejects("shift-left operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("shl m{}, m{}, {}", c.destination, c.source, c.immediate));
    check(encode_shl_m_immediate(c.destination, c.source, c.immediate), c.expect);
  }
}

TEST(Encoder, BrzMImmediate) {
  struct Case {
    std::uint8_t reg;
    std::uint32_t target;
    Expect expect;
  };
  // The target is stored divided by 4, so 0x4C224 appears as 0x13089 and the highest target,
  // 0x1FFFFC, as 0x7FFFF. The rejections separate the two rules: 0x200000 is aligned but too high,
  // while 0x2 is low enough but not aligned. 0xFFFFFFFC would be -4 if it were read as a signed
  // 32-bit number.
  const std::vector<Case> cases = {
      {0, 0, ok(0x13000000)},           {0, 0x1FFFFC, ok(0x1307FFFF)},         {0, 0x4C224, ok(0x13013089)},
      {15, 4, ok(0x13F00001)},          {0, 0x200000, rejects("brz operand")}, {0, 0xFFFFFFFC, rejects("brz operand")},
      {0, 0x2, rejects("brz operand")}, {0, 0x1FFFFD, rejects("brz operand")}, {16, 0, rejects("brz operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("brz m{}, 0x{:x}", c.reg, c.target));
    check(encode_brz_m_immediate(c.reg, c.target), c.expect);
  }
}

TEST(Encoder, CallMImmediate) {
  struct Case {
    std::uint8_t return_register;
    std::uint32_t target;
    Expect expect;
  };
  // Return register 10 is the 0xA at bits 23-20, and 0x4C100 divided by 4 is 0x13040, which
  // together give 0x18A13040.
  const std::vector<Case> cases = {
      {10, 0x4C100, ok(0x18A13040)},          {9, 0x1FFFFC, ok(0x1897FFFF)},
      {7, 0x4C300, ok(0x187130C0)},           {15, 0, ok(0x18F00000)},
      {16, 0x4C100, rejects("call operand")}, {10, 0x4C102, rejects("call operand")},
      {10, 0x4C101, rejects("call operand")}, {10, 0x200000, rejects("call operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("call m{}, 0x{:x}", c.return_register, c.target));
    check(encode_call_m_immediate(c.return_register, c.target), c.expect);
  }
}

// Shared by the load and store tests; data is the destination of ld32 and the source of st32.
struct MemoryCase {
  std::uint8_t data;
  std::uint8_t base;
  std::uint8_t delta;
  std::uint16_t offset;
  Expect expect;
};

TEST(Encoder, Ld32MImmediate) {
  // Using four different operands, 1, 2, 3 and 4, makes any swapped field visible in the word.
  // Offset 4095 fills the 12-bit field, and 4096 would change the delta register at bit 12.
  const std::vector<MemoryCase> cases = {
      {0, 11, 15, 0, ok(0x01B0F000)},
      {0, 11, 15, 4095, ok(0x01B0FFFF)},
      // Base in bits 23-20, destination in 19-16, delta in 15-12.
      {1, 2, 3, 4, ok(0x01213004)},
      {0, 11, 15, 4096, rejects("ld32 operand")},
      {0, 11, 16, 0, rejects("ld32 operand")},
      {16, 0, 0, 0, rejects("ld32 operand")},
      {0, 16, 0, 0, rejects("ld32 operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ld32 m{}, m{}, m{}, {}", c.data, c.base, c.delta, c.offset));
    check(encode_ld32_m_immediate(c.data, c.base, c.delta, c.offset), c.expect);
  }
}

TEST(Encoder, St32MImmediate) {
  // The operands repeat those of the ld32 table, so the expected words differ from it only in the
  // top byte, 0x4F instead of 0x01.
  const std::vector<MemoryCase> cases = {
      {0, 11, 15, 0, ok(0x4FB0F000)},
      {0, 11, 15, 4095, ok(0x4FB0FFFF)},
      // Base in bits 23-20, source in 19-16, delta in 15-12.
      {1, 2, 3, 4, ok(0x4F213004)},
      {0, 11, 15, 4096, rejects("st32 operand")},
      {0, 11, 16, 0, rejects("st32 operand")},
      {16, 0, 0, 0, rejects("st32 operand")},
      {0, 16, 0, 0, rejects("st32 operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("st32 m{}, m{}, m{}, {}", c.data, c.base, c.delta, c.offset));
    check(encode_st32_m_immediate(c.data, c.base, c.delta, c.offset), c.expect);
  }
}

TEST(Encoder, ErrorText) {
  // Reading error() requires a failed encoding, so the immediate has to stay outside the field;
  // 0x100000 is the first such value.
  const auto error = encode_setzi_m(0, 0x100000).error();
  EXPECT_EQ(error.display(), "exchange schedule is not encodable: setzi operand");
  // The text in gtest messages differs from display(): it shows the kind and the quoted operand.
  EXPECT_EQ(::testing::PrintToString(error), "Schedule(\"setzi operand\")");
}

}  // namespace
}  // namespace zeq::codegen
