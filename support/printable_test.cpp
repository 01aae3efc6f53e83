// Escaping of untrusted text: what passes, and the escape of every kind of
// byte that must not reach a terminal.
#include "support/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zeq {
namespace {

struct Case {
  std::string name;
  std::string text;
  std::string shown;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Printable : public testing::TestWithParam<Case> {};

TEST_P(Printable, Escapes) { EXPECT_EQ(printable(GetParam().text), GetParam().shown); }

TEST_P(Printable, ReadsBack) { EXPECT_EQ(unescape_printable(GetParam().shown), GetParam().text); }

const Case CASES[] = {
    {"Empty", "", ""},
    {"PrintableAscii", "completion u32 [1] ~!@#$%^&*()", "completion u32 [1] ~!@#$%^&*()"},
    {"Backslash", "a\\b", "a\\\\b"},
    {"Nul", std::string("a\0b", 3), "a\\0b"},
    {"Tab", "a\tb", "a\\tb"},
    {"NewLine", "a\nb", "a\\nb"},
    {"CarriageReturn", "a\rb", "a\\rb"},
    {"Backspace", "a\bb", "a\\x08b"},
    {"Bell", "\a", "\\x07"},
    {"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"ClearScreen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
    {"UnitSeparator", "\x1f", "\\x1f"},
    {"Delete", "\x7f", "\\x7f"},
    {"TwoByteUtf8", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"ThreeByteUtf8", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
    {"FourByteUtf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"NoBreakSpace", "\xc2\xa0", "\xc2\xa0"},
    {"C1ControlCsi",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"C1ControlFirst", "\xc2\x80", "\\xc2\\x80"},
    {"StrayContinuation", "a\x80z", "a\\x80z"},
    {"InvalidLead", "\xff\xfe", "\\xff\\xfe"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
    {"OverlongThreeByte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"AboveLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"CutShort", "ok\xe2\x82", "ok\\xe2\\x82"},
    {"CutShortThenAscii", "\xe2\x82z", "\\xe2\\x82z"},
};

INSTANTIATE_TEST_SUITE_P(Printable, Printable, testing::ValuesIn(CASES),
                         [](const auto& info) { return info.param.name; });

// Every text of one or two bytes, and three-byte ones from the bytes where
// the rules change, reads back from its escaped form.
TEST(UnescapePrintable, UndoesPrintableForEveryShortText) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  const std::string edges = std::string("\0\t\n\r\\ax\x1f\x7f", 9) + "\x80\x9f\xa0\xbf\xc2\xe0\xed\xf0\xf4\xff";
  auto round_trip = [](const std::string& text) {
    const std::string shown = printable(text);
    const auto back = unescape_printable(shown);
    ASSERT_TRUE(back.has_value()) << shown;
    EXPECT_EQ(*back, text) << shown;
  };
  for (char a : bytes) {
    round_trip(std::string(1, a));
    for (char b : bytes) round_trip(std::string{a, b});
  }
  for (char a : edges)
    for (char b : edges)
      for (char c : edges) round_trip(std::string{a, b, c});
}

// What printable() never writes reads back as nothing.
TEST(UnescapePrintable, RefusesWhatPrintableDoesNotWrite) {
  const struct {
    const char* name;
    std::string shown;
  } cases[] = {
      {"a lone backslash", "\\"},
      {"a backslash at the end", "ab\\"},
      {"an escape it does not use", "\\a"},
      {"an escaped quote", "\\\""},
      {"an escaped printable byte", "\\x41"},
      {"upper-case digits", "\\x1B"},
      {"one digit", "\\x1"},
      {"not a digit", "\\x1g"},
      {"x without digits", "\\x"},
      {"\\x00 for \\0", "\\x00"},
      {"\\x0a for \\n", "\\x0a"},
      {"\\x5c for \\\\", "\\x5c"},
      {"escaped valid UTF-8", "\\xc3\\xa9"},
      {"half a C1 control escaped", "\\xc2\x80"},
      {"a raw escape character", "a\x1b[2J"},
      {"a raw newline", "a\nb"},
      {"a raw tab", "a\tb"},
      {"a raw NUL", std::string("a\0b", 3)},
      {"a raw delete", "\x7f"},
      {"a raw C1 control", "\xc2\x9b"},
      {"raw invalid UTF-8", "\xff"},
      {"a raw cut-short sequence", "ok\xe2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescape_printable(c.shown), std::nullopt) << c.name;
}

}  // namespace
}  // namespace zeq
