// Tile code builder: constant loads, jumps, append operations, next address
// and the two variants of the code generator's error.
#include "codegen/tile_code.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/bytes.hpp"
#include "testing/printers.hpp"

namespace zeq::codegen {
namespace {

using test::hex_words;

// Words a builder must hold after an operation, and the display text of the
// error it must return (empty when it succeeds).
struct Outcome {
  // These are compared on failure too, so an empty list states that the refused operation appended
  // nothing.
  std::vector<std::uint32_t> words;
  std::string error;
};

// ASSERT_FALSE leaves only this helper, not the calling test, so an operation that succeeds
// unexpectedly skips the word comparison and the caller goes on to its next case.
void check(const TileCode& code, const CodegenResult<void>& result, const Outcome& expect) {
  if (expect.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), expect.error);
  }
  EXPECT_EQ(hex_words(code.words), hex_words(expect.words));
}

// The immediate is split at bit 12 when it needs more than 20 bits. For 0x12345678 the first word
// carries 0x12345 and the last adds 0x678, since 0x12345 * 0x1000 + 0x678 gives the constant back.
// 0xFFFFF is the largest value that stays one word. Register 16 is refused on both the short and
// the long path, with no word left behind.
TEST(TileCode, Setzi) {
  struct Case {
    std::uint8_t reg;
    std::uint32_t immediate;
    Outcome expect;
  };
  const std::vector<Case> cases = {
      {0, 0, {{0x19000000}, ""}},
      {0, 0xFFFFF, {{0x190FFFFF}, ""}},
      // Exactly 0x100000 takes three words, the last adding 0.
      {0, 0x100000, {{0x19000100, 0x4200A00C, 0x22000000}, ""}},
      {3, 0xFFFFFFFF, {{0x193FFFFF, 0x4233A00C, 0x22330FFF}, ""}},
      {0, 0x12345678, {{0x19012345, 0x4200A00C, 0x22000678}, ""}},
      {2, 0x58000, {{0x19258000}, ""}},
      {15, 0x80000FFF, {{0x19F80000, 0x42FFA00C, 0x22FF0FFF}, ""}},
      {16, 0, {{}, "exchange encoding failed: exchange schedule is not encodable: setzi operand"}},
      {16, 0x12345678, {{}, "exchange encoding failed: exchange schedule is not encodable: setzi operand"}},
  };
  for (const auto& c : cases) {
    // fmt prints a uint8_t as a number, so the trace reads "m3" and not a control character.
    SCOPED_TRACE(fmt::format("setzi m{}, 0x{:x}", c.reg, c.immediate));
    TileCode code;
    const auto result = code.setzi(c.reg, c.immediate);
    check(code, result, c.expect);
  }
}

// A jump costs two words for a target below 0x100000 and four above, because it is a setzi of
// either length followed by one branch word. The register is fixed at m0, so whatever m0 held is
// lost.
TEST(TileCode, Jump) {
  struct Case {
    std::uint32_t target;
    std::vector<std::uint32_t> words;
  };
  const std::vector<Case> cases = {
      {0x4C100, {0x1904C100, 0x43000000}},
      {0x12345678, {0x19012345, 0x4200A00C, 0x22000678, 0x43000000}},
      {0xFFFFFFFF, {0x190FFFFF, 0x4200A00C, 0x22000FFF, 0x43000000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("jump 0x{:x}", c.target));
    TileCode code;
    const auto result = code.jump(c.target);
    check(code, result, {c.words, ""});
  }
}

// Branch operands are stored divided by 4: brz to 0x4C224 holds 0x13089, and call to 0x4C100 holds
// 0x13040. The failing targets break one rule each: 0x4C102 is no multiple of 4, and 0x200000 is
// the first address past the 19-bit field. The add immediate is a signed 16-bit value, so -8 is
// stored as 0xFFF8 and 32768 is one too large.
TEST(TileCode, AppendOperations) {
  // Both nested error prefixes are the same in each failing case, so the table adds only the
  // operand's name.
  const std::string encode = "exchange encoding failed: exchange schedule is not encodable: ";
  struct Case {
    std::string name;
    std::function<CodegenResult<void>(TileCode&)> append;
    Outcome expect;
  };
  const std::vector<Case> cases = {
      {"put", [](TileCode& c) { return c.put_special(0xA7, 15); }, {{0x43F080A7}, ""}},
      {"put bad", [](TileCode& c) { return c.put_special(0xA7, 16); }, {{}, encode + "put source register"}},
      {"add", [](TileCode& c) { return c.add_immediate(11, 11, -8); }, {{0x22BBFFF8}, ""}},
      {"add bad", [](TileCode& c) { return c.add_immediate(0, 0, 32768); }, {{}, encode + "add immediate operand"}},
      {"brz", [](TileCode& c) { return c.brz(0, 0x4C224); }, {{0x13013089}, ""}},
      {"brz bad", [](TileCode& c) { return c.brz(0, 0x200000); }, {{}, encode + "brz operand"}},
      // Target first, return register second.
      {"call", [](TileCode& c) { return c.call(0x4C100, 10); }, {{0x18A13040}, ""}},
      {"call misaligned", [](TileCode& c) { return c.call(0x4C102, 10); }, {{}, encode + "call operand"}},
      {"call too high", [](TileCode& c) { return c.call(0x200000, 10); }, {{}, encode + "call operand"}},
      {"ld32", [](TileCode& c) { return c.ld32(0, 11, 15, 0); }, {{0x01B0F000}, ""}},
      {"ld32 bad", [](TileCode& c) { return c.ld32(0, 11, 15, 4096); }, {{}, encode + "ld32 operand"}},
      {"st32", [](TileCode& c) { return c.st32(1, 2, 3, 4); }, {{0x4F213004}, ""}},
      {"st32 bad", [](TileCode& c) { return c.st32(0, 16, 0, 0); }, {{}, encode + "st32 operand"}},
      {"instruction",
       [](TileCode& c) {
         // instruction appends any word unchecked, even 0xFFFFFFFF, and returns nothing, so the
         // lambda supplies the successful result that the table's signature needs.
         c.instruction(0x41800003);
         c.instruction(0xFFFFFFFF);
         return CodegenResult<void>{};
       },
       {{0x41800003, 0xFFFFFFFF}, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    const auto result = c.append(code);
    check(code, result, c.expect);
  }
}

// A refused operation must not disturb the words already built: the misaligned call fails and the
// single setzi word remains.
TEST(TileCode, FailureKeepsEarlierWords) {
  TileCode code;
  ASSERT_TRUE(code.setzi(2, 0x58000));
  EXPECT_FALSE(code.call(0x4C102, 10));
  EXPECT_EQ(hex_words(code.words), hex_words(std::vector<std::uint32_t>{0x19258000}));
}

// The next address is base + 4 * words, so three words at 0x4C100 give 0x4C10C. The result itself
// must fit 32 bits: one word at 0xFFFFFFF8 still gives 0xFFFFFFFC, while one word at 0xFFFFFFFC
// would give 2^32 and is an error.
TEST(TileCode, Address) {
  struct Case {
    std::size_t words;
    std::uint32_t base;
    // Read only when error is empty; the 0 in the failing cases is not compared.
    std::uint32_t next;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, 0x4C100, 0x4C100, ""},
      {3, 0x4C100, 0x4C10C, ""},
      {0, 0xFFFFFFFC, 0xFFFFFFFC, ""},
      {1, 0xFFFFFFF8, 0xFFFFFFFC, ""},
      {1, 0xFFFFFFFC, 0, "invalid tile program: generated code address overflow"},
      {2, 0xFFFFFFF8, 0, "invalid tile program: generated code address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} words at 0x{:x}", c.words, c.base));
    TileCode code;
    // Only the number of words matters to address, so their content is left zero.
    code.words.assign(c.words, 0);
    const auto next = code.address(c.base);
    if (c.error.empty()) {
      ASSERT_TRUE(next.has_value()) << next.error();
      EXPECT_EQ(*next, c.next);
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().display(), c.error);
      EXPECT_TRUE(next.error().causes().empty());
    }
    EXPECT_EQ(code.words.size(), c.words);
  }
}

TEST(CodegenError, Variants) {
  const auto exchange = CodegenError::from(ExchangeError{ExchangeErrorKind::Schedule, "call operand"});
  EXPECT_EQ(exchange.kind, CodegenErrorKind::Exchange);
  EXPECT_EQ(exchange.display(), "exchange encoding failed: exchange schedule is not encodable: call operand");
  // The cause is the exchange text alone, without the "exchange encoding failed: " prefix that
  // display puts before it.
  EXPECT_EQ(exchange.causes(), std::vector<std::string>{"exchange schedule is not encodable: call operand"});

  const auto error = invalid("compute symbol is empty");
  EXPECT_EQ(error.kind, CodegenErrorKind::Invalid);
  EXPECT_EQ(error.message, "compute symbol is empty");
  EXPECT_EQ(error.display(), "invalid tile program: compute symbol is empty");
  EXPECT_TRUE(error.causes().empty());

  std::string owned = "host run overflow";
  // invalid takes its message by value, so a caller may hand over a string it owns as well as a
  // literal.
  const auto moved = invalid(std::move(owned));
  EXPECT_EQ(moved.display(), "invalid tile program: host run overflow");
}

}  // namespace
}  // namespace zeq::codegen
