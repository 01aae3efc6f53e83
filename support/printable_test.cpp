// Escaping of untrusted text: what passes, and the escape of every kind of
// byte that must not reach a terminal.
#include "support/printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zeq {
namespace {

// One row drives two tests: text must escape to shown, and shown must read back to text, so a new
// row checks both directions.
struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string text;
  std::string shown;
};

// GoogleTest finds this by argument-dependent lookup and labels the parameter with its name
// instead of dumping the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Printable : public testing::TestWithParam<Case> {};

TEST_P(Printable, Escapes) { EXPECT_EQ(printable(GetParam().text), GetParam().shown); }

// Nul passes a length because a plain literal would end at the zero byte. C1ControlCsi splits its
// literal because \x9b would otherwise take the following 2 as another hex digit. In
// OverlongThreeByte, 0xe0 needs a second byte of at least 0xa0, so 0x80 fails and the three bytes
// are escaped one at a time.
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

// Every case reads back exactly.
TEST_P(Printable, ReadsBack) { EXPECT_EQ(from_printable(GetParam().shown), GetParam().text); }

TEST(FromPrintable, RefusesWhatPrintableNeverWrites) {
  // \xAB is refused for its case alone: printable() writes that byte as \xab.
  for (const char* shown : {"\\", "a\\", "\\q", "\\x", "\\x1", "\\x1g", "\\xAB", "\\u0041"})
    EXPECT_EQ(from_printable(shown), std::nullopt) << shown;
}

}  // namespace
}  // namespace zeq
