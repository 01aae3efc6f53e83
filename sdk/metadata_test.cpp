// Tests of the object metadata JSON.
#include "sdk/metadata.hpp"

#include <gtest/gtest.h>

#include "sdk/assembler.hpp"
#include "sdk/object_file.hpp"
#include "testing/json.hpp"
#include "testing/printers.hpp"

namespace zeq::sdk {
namespace {

// Follows one small source through assembler, object writer and description, and compares the
// whole text, so a change in spacing, key order or section order fails here too.
TEST(MetadataTest, DescribesSectionsSymbolsAndRelocations) {
  auto assembly = assemble("k.S",
                           ".globl start\n"
                           ".type start, @function\n"
                           "start: setzi m1, v\n"
                           "call m10, ext\n"
                           ".data\n"
                           "v: .word start\n");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  auto object = write_object(*assembly);
  ASSERT_TRUE(object.has_value());
  auto json = describe_object(*object);
  ASSERT_TRUE(json.has_value()) << json.error();
  // The sizes can be checked by hand. .symtab has 7 entries of 16 bytes (null, file, two section
  // symbols, v, start, ext), which makes 112, though only four are listed. .strtab is 1 + 4 + 2 +
  // 6 + 4 = 17 bytes: the leading zero, then k.S, v, start and ext with their terminators.
  EXPECT_EQ(*json,
            R"({
  "target": "zeq21",
  "machine": 248,
  "sections": [
    {"index": 1, "name": ".text", "type": "progbits", "flags": "ax", "size": 8, "align": 4, "relocations": 2},
    {"index": 2, "name": ".data", "type": "progbits", "flags": "aw", "size": 4, "align": 4, "relocations": 1},
    {"index": 3, "name": ".rela.text", "type": "rela", "flags": "", "size": 24, "align": 4, "relocations": 0},
    {"index": 4, "name": ".rela.data", "type": "rela", "flags": "", "size": 12, "align": 4, "relocations": 0},
    {"index": 5, "name": ".symtab", "type": "symtab", "flags": "", "size": 112, "align": 4, "relocations": 0},
    {"index": 6, "name": ".strtab", "type": "strtab", "flags": "", "size": 17, "align": 1, "relocations": 0},
    {"index": 7, "name": ".shstrtab", "type": "strtab", "flags": "", "size": 61, "align": 1, "relocations": 0}
  ],
  "symbols": [
    {"name": "k.S", "binding": "local", "type": "file", "section": "*ABS*", "value": 0},
    {"name": "v", "binding": "local", "type": "notype", "section": ".data", "value": 0},
    {"name": "start", "binding": "global", "type": "function", "section": ".text", "value": 0},
    {"name": "ext", "binding": "global", "type": "notype", "section": null, "value": 0}
  ],
  "relocations": 3
}
)");
}

// Names are the object's bytes: quotes and backslashes are escaped, a control
// character takes JSON's short form, and bytes that are not UTF-8 become
// U+FFFD, so that the document is valid JSON whatever the source was called.
TEST(MetadataTest, EveryNameGivesValidJson) {
  // The name mixes a quote, a backslash, two bytes that can't occur in UTF-8, a tab and a valid
  // two-byte character. It has no slash, so the file symbol keeps it whole.
  const std::string name = "q\"\\\xff\xfe\t\xc3\xa9.S";
  auto assembly = assemble(name, ".globl start\nstart: setzi m1, 0\n");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  auto object = write_object(*assembly);
  ASSERT_TRUE(object.has_value());
  auto json = describe_object(*object);
  ASSERT_TRUE(json.has_value()) << json.error();
  // Each invalid byte gets its own replacement character, so two stand in a row, while the valid
  // two-byte character passes through unescaped.
  EXPECT_NE(json->find("    {\"name\": \"q\\\"\\\\\xef\xbf\xbd\xef\xbf\xbd\\t\xc3\xa9.S\", \"binding\": \"local\", "
                       "\"type\": \"file\", \"section\": \"*ABS*\", \"value\": 0},\n"),
            std::string::npos)
      << *json;
  // Parsing undoes the JSON escapes, so the quote, backslash and tab come back as they were; the
  // replaced bytes remain U+FFFD.
  const auto document = test::parse_json(*json);
  EXPECT_EQ(document["symbols"][0]["name"], "q\"\\\xef\xbf\xbd\xef\xbf\xbd\t\xc3\xa9.S");
  EXPECT_EQ(document["symbols"][1]["name"], "start");
  // The operand is a literal 0, which leaves nothing to relocate.
  EXPECT_EQ(document["relocations"], 0);
}

TEST(MetadataTest, RefusesWhatIsNotElf) {
  // Whether libelf rejects these seven bytes on opening or reports another kind, the error is of
  // kind Object, so the test does not depend on which check catches them.
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'e', 'l', 'f'};
  auto json = describe_object(junk);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().kind, SdkErrorKind::Object);
}

}  // namespace
}  // namespace zeq::sdk
