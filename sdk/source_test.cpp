// Tests of the source reader: comments, labels, operand splitting, registers,
// numbers and symbol expressions.
#include "sdk/source.hpp"

#include <gtest/gtest.h>

namespace zeq::sdk {
namespace {

// Four newlines and no final one make five lines and so five statements. The blank line and the
// comment-only line keep a statement with an empty name, so the statement at index i is line i +
// 1.
TEST(SourceTest, SplitsLabelsNameAndOperands) {
  auto statements = read_statements(
      "start: loop :  add m1, m2, -8   # trailing comment\n"
      "\n"
      "  .section .text.x, \"ax\" // other comment\n"
      "# whole line\n"
      ".word a+4,b - 2");
  ASSERT_TRUE(statements.has_value());
  // This stops the test on a wrong count, because the checks below index up to element 4.
  ASSERT_EQ(statements->size(), 5u);
  const auto& first = (*statements)[0];
  EXPECT_EQ(first.line, 1u);
  EXPECT_EQ(first.labels, (std::vector<std::string>{"start", "loop"}));
  EXPECT_EQ(first.name, "add");
  EXPECT_EQ(first.operands, (std::vector<std::string>{"m1", "m2", "-8"}));
  EXPECT_TRUE((*statements)[1].name.empty());
  EXPECT_EQ((*statements)[2].operands, (std::vector<std::string>{".text.x", "\"ax\""}));
  EXPECT_TRUE((*statements)[3].name.empty());
  // Only the ends of an operand are trimmed: the blanks inside "b - 2" stay, and parse_expression
  // deals with them.
  EXPECT_EQ((*statements)[4].operands, (std::vector<std::string>{"a+4", "b - 2"}));
}

TEST(SourceTest, QuotesProtectCommentCharacters) {
  auto statements = read_statements(".section .x, \"a#w\"");
  ASSERT_TRUE(statements.has_value());
  // The operand keeps its quotes, and the '#' between them neither starts a comment nor cuts the
  // string short.
  EXPECT_EQ((*statements)[0].operands[1], "\"a#w\"");
}

struct LineErrorCase {
  const char* name;
  const char* text;
  std::size_t line;
  const char* message;
};

class SourceErrorTest : public ::testing::TestWithParam<LineErrorCase> {};

TEST_P(SourceErrorTest, NamesTheLine) {
  auto statements = read_statements(GetParam().text);
  ASSERT_FALSE(statements.has_value());
  EXPECT_EQ(statements.error().line, GetParam().line);
  EXPECT_EQ(statements.error().message, GetParam().message);
}

// A comma promises another operand, so "4," at the end of a line fails just as ",," does. The
// first and last cases put good or blank lines before the bad one, which shows that the count
// starts at 1 and includes blank lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceErrorTest,
    ::testing::Values(LineErrorCase{"EmptyMiddleOperand", "br m0\nadd m1,,m2", 2, "empty operand"},
                      LineErrorCase{"EmptyLastOperand", "setzi m1, 4,", 1, "empty operand"},
                      LineErrorCase{"UnterminatedString", ".section .x, \"ax", 1, "unterminated string"},
                      LineErrorCase{"MnemonicStartsWithDigit", "\n\n1abc m0", 3, "unexpected '1abc'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceTest, Registers) {
  for (unsigned r = 0; r < 16; ++r) {
    // An empty optional compares unequal to r, so a refused register fails here without being
    // dereferenced.
    EXPECT_EQ(register_number("m" + std::to_string(r)), r);
  }
  // Besides numbers past 15, this covers a leading zero ("m05"), an upper-case prefix and trailing
  // text: a register has exactly one spelling.
  for (const char* bad : {"m16", "m", "M1", "r1", "m05", "m1x", "m-1", "m100"}) {
    EXPECT_FALSE(register_number(bad).has_value()) << bad;
  }
}

struct NumberCase {
  const char* name;
  const char* text;
  std::optional<std::int64_t> value;
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

// Two optionals are equal when both are empty or both hold the same number, so accepted and
// refused texts share this one comparison.
TEST_P(NumberTest, Parses) { EXPECT_EQ(parse_number(GetParam().text), GetParam().value); }

// The limit is tested from both sides: 2^63 - 1 parses and 2^63 does not. "0x10000000000000000" is
// 2^64, which would wrap to 0 in 64 bits, so the parser has to notice the overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberTest,
    ::testing::Values(NumberCase{"Zero", "0", 0}, NumberCase{"Decimal", "42", 42}, NumberCase{"Negative", "-8", -8},
                      NumberCase{"Hex", "0x1F", 0x1F}, NumberCase{"HexUpperPrefix", "0XfF", 0xFF},
                      NumberCase{"NegativeHex", "-0x8000", -0x8000},
                      NumberCase{"Largest", "9223372036854775807", INT64_MAX},
                      NumberCase{"PastLargest", "9223372036854775808", std::nullopt},
                      NumberCase{"HexPastLargest", "0x10000000000000000", std::nullopt},
                      NumberCase{"Empty", "", std::nullopt}, NumberCase{"SignAlone", "-", std::nullopt},
                      NumberCase{"HexPrefixAlone", "0x", std::nullopt},
                      NumberCase{"TrailingLetter", "12a", std::nullopt}, NumberCase{"BadHexDigit", "0xg", std::nullopt},
                      NumberCase{"TwoSigns", "--1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceTest, Expressions) {
  // A failed ASSERT returns from the lambda only, so the remaining texts are still checked.
  auto check = [](const char* text, const char* symbol, std::int64_t value) {
    auto e = parse_expression(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_EQ(e->symbol, symbol) << text;
    EXPECT_EQ(e->value, value) << text;
  };
  check("12", "", 12);
  check("-0x10", "", -16);
  check("foo", "foo", 0);
  check("foo+8", "foo", 8);
  check("foo - 0x10", "foo", -16);
  check(".Lloop+4", ".Lloop", 4);
  // The symbol must come first, with at most one sign and one number after it. So "4+foo",
  // "foo+-4" and "foo+bar" are refused, and so is "+4", since a number may only carry a minus.
  for (const char* bad : {"foo+", "foo+-4", "foo*2", "4+foo", "foo bar", "+4", "foo+bar"}) {
    EXPECT_FALSE(parse_expression(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zeq::sdk
