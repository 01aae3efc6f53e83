// Relocation encodings (every type, every check) and the relocation pass over
// objects made by yaml2obj.
#include "linker/relocation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::linker {
namespace {

using zeq::test::elf32_header;
using zeq::test::from_hex;
using zeq::test::hex;
using zeq::test::link_yaml;
using zeq::test::yaml_object;
using zeq21::RelocationType;

// One patch of a small image. The hex strings list bytes in memory order, so a little-endian word
// reads backwards: the word 0xFFF12345 is "4523f1ff". `base` affects the result of types 6 and 9
// only.
struct EncodingCase {
  std::string name;
  std::uint32_t type;  // as stored in an object
  std::uint64_t value;
  std::uint32_t base;
  std::string image;  // hex, before
  std::size_t offset;
  std::string expected;  // hex after, or the error message
  bool fails = false;
};

// The message expected from a failed range or alignment check. `shown` is hex without its prefix
// and must be the quantity that was tested: for base16_unaligned that is the distance from the
// base, 6, and not the value 0x1006.
std::string unrepresentable(std::uint32_t type, std::string_view shown) {
  return "unrepresentable relocation type " + std::to_string(type) + " value 0x" + std::string(shown);
}

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages in place of a dump of the struct's bytes.
void PrintTo(const EncodingCase& c, std::ostream* out) { *out << c.name; }

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, PatchesOrFails) {
  const EncodingCase& c = GetParam();
  std::vector<std::uint8_t> image = from_hex(c.image);
  // The pass turns the stored number into a type first; unknown numbers fail there.
  const auto type = relocation_type(c.type);
  // An unknown number carries its error into the same result that apply_relocation would give, so
  // the checks below serve both steps.
  const ElfResult<void> result =
      type ? apply_relocation(image, c.offset, *type, c.value, c.base) : std::unexpected(type.error());
  if (c.fails) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), link_error(c.expected));
    EXPECT_EQ(hex(image), c.image) << "a failed entry writes nothing";
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(hex(image), c.expected);
  }
}

// Both read_u32 and write report this text, so it is expected from the read-modify-write types as
// well as from those that only write.
const std::string OUTSIDE = "relocation outside section";

// The limits are tested from both sides where a type has one. For type 6 with base 0x1000, the
// value 0x40ffc gives 0x3fffc / 4 = 0xffff and fits, while 0x41000 gives 0x10000 and fails. An
// image of all ones shows which bits a field type leaves alone: type 7 with value 4 stores 1 in
// the low 18 bits, so ffffffff becomes the word 0xfffc0001, "0100fcff". In abs8_at_end the offset
// is what fails, yet the message shows the value. GoogleTest uses the case names as test name
// suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Types, Encoding,
    ::testing::Values(
        EncodingCase{"none_anywhere", 0, 0xdeadbeef, 0, "00000000", 1000, "00000000"},
        EncodingCase{"abs8", 1, 0xab, 0, "00000000", 1, "00ab0000"},
        EncodingCase{"abs8_too_big", 1, 0x100, 0, "00000000", 0, unrepresentable(1, "100"), true},
        EncodingCase{"abs8_at_end", 1, 5, 0, "00000000", 4, unrepresentable(1, "5"), true},
        EncodingCase{"abs16", 2, 0x1234, 0, "ffffffff", 1, "ff3412ff"},
        EncodingCase{"abs16_too_big", 2, 0x10000, 0, "00000000", 0, unrepresentable(2, "10000"), true},
        EncodingCase{"abs16_outside", 2, 1, 0, "00000000", 3, OUTSIDE, true},
        EncodingCase{"field20", 3, 0x12345, 0, "ffffffff", 0, "4523f1ff"},
        EncodingCase{"field20_too_big", 3, 0x100000, 0, "ffffffff", 0, unrepresentable(3, "100000"), true},
        EncodingCase{"field20_outside", 3, 1, 0, "000000", 0, OUTSIDE, true},
        EncodingCase{"abs32", 4, 0x12345678, 0, "0000000000", 1, "0078563412"},
        EncodingCase{"abs32_too_big", 4, 0x100000000, 0, "00000000", 0, unrepresentable(4, "100000000"), true},
        EncodingCase{"abs32_two_before_end", 4, 1, 0, "aabbccdd", 2, OUTSIDE, true},
        EncodingCase{"abs64", 5, 0x0102030405060708, 0, "000000000000000000", 1, "000807060504030201"},
        EncodingCase{"abs64_outside", 5, 1, 0, "00000000000000", 0, OUTSIDE, true},
        EncodingCase{"base16", 6, 0x1004, 0x1000, "ffff", 0, "0100"},
        EncodingCase{"base16_below_base", 6, 0xfff, 0x1000, "0000", 0, unrepresentable(6, "fff"), true},
        EncodingCase{"base16_unaligned", 6, 0x1006, 0x1000, "0000", 0, unrepresentable(6, "6"), true},
        EncodingCase{"base16_too_far", 6, 0x41000, 0x1000, "0000", 0, unrepresentable(6, "10000"), true},
        EncodingCase{"base16_largest", 6, 0x40ffc, 0x1000, "0000", 0, "ffff"},
        EncodingCase{"word18", 7, 4, 0, "ffffffff", 0, "0100fcff"},
        EncodingCase{"word18_unaligned", 7, 6, 0, "00000000", 0, unrepresentable(7, "6"), true},
        EncodingCase{"word18_too_big", 7, 0x100000, 0, "00000000", 0, unrepresentable(7, "40000"), true},
        EncodingCase{"word19", 8, 4, 0, "ffffffff", 0, "0100f8ff"},
        EncodingCase{"word19_unaligned", 8, 2, 0, "00000000", 0, unrepresentable(8, "2"), true},
        EncodingCase{"word19_too_big", 8, 0x200000, 0, "00000000", 0, unrepresentable(8, "80000"), true},
        EncodingCase{"split16_ones", 9, 0x48d0, 0, "ffffffff", 0, "34f2f1ff"},
        EncodingCase{"split16_zero", 9, 0x48d0, 0, "00000000", 0, "34020100"},
        EncodingCase{"split16_low_bits_of_base_dropped", 9, 8, 2, "00000000", 0, "01000000"},
        EncodingCase{"split16_unaligned", 9, 6, 0, "00000000", 0, unrepresentable(9, "6"), true},
        EncodingCase{"split16_below_base", 9, 0x80, 0x100, "00000000", 0, unrepresentable(9, "80"), true},
        EncodingCase{"split16_too_far", 9, 0x40000, 0, "00000000", 0, unrepresentable(9, "10000"), true},
        EncodingCase{"split16_outside", 9, 4, 0, "00000000", 1, OUTSIDE, true},
        EncodingCase{"type10", 10, 0, 0, "00000000", 0, "unknown Orvanne relocation 10", true},
        EncodingCase{"type11", 11, 0, 0, "00000000", 0, "unknown Orvanne relocation 11", true},
        EncodingCase{"type12", 12, 0, 0, "00000000", 0, "unknown Orvanne relocation 12", true},
        EncodingCase{"type13", 13, 0, 0, "00000000", 0, "unknown Orvanne relocation 13", true},
        EncodingCase{"scaled8", 14, 0x7fff8, 0, "0000", 0, "ffff"},
        EncodingCase{"scaled8_unaligned", 14, 4, 0, "0000", 0, unrepresentable(14, "4"), true},
        EncodingCase{"scaled8_too_big", 14, 0x80000, 0, "0000", 0, unrepresentable(14, "10000"), true},
        EncodingCase{"scaled16", 15, 0x20, 0, "0000", 0, "0200"},
        EncodingCase{"scaled16_unaligned", 15, 8, 0, "0000", 0, unrepresentable(15, "8"), true},
        EncodingCase{"scaled16_too_big", 15, 0x100000, 0, "0000", 0, unrepresentable(15, "10000"), true},
        EncodingCase{"scaled32", 16, 0x40, 0, "0000", 0, "0200"},
        EncodingCase{"scaled32_unaligned", 16, 0x10, 0, "0000", 0, unrepresentable(16, "10"), true},
        EncodingCase{"scaled32_too_big", 16, 0x200000, 0, "0000", 0, unrepresentable(16, "10000"), true},
        EncodingCase{"scaled32_outside", 16, 0x40, 0, "0000", 1, OUTSIDE, true},
        EncodingCase{"field21", 17, 0x12345, 0, "0000e0ff", 0, "4523e1ff"},
        EncodingCase{"field21_largest", 17, 0x1fffff, 0, "00000000", 0, "ffff1f00"},
        EncodingCase{"field21_too_big", 17, 0x200000, 0, "00000000", 0, unrepresentable(17, "200000"), true},
        EncodingCase{"type18", 18, 0, 0, "00000000", 0, "unknown Orvanne relocation 18", true},
        EncodingCase{"type_huge", 0xffffffff, 0, 0, "00000000", 0, "unknown Orvanne relocation 4294967295", true}),
    [](const auto& info) { return info.param.name; });

// The 20-bit patch replaces cdef1 and the digit after it, so of 0xabcdef12 only the top 12 bits,
// abc, survive. Run the other way round, the 32-bit write would erase the field.
TEST(Encoding, ReadModifyWriteKeepsEarlierBitsOutsideItsField) {
  std::vector<std::uint8_t> image(4, 0);
  ASSERT_TRUE(apply_relocation(image, 0, RelocationType::Absolute32, 0xabcdef12, 0));
  ASSERT_TRUE(apply_relocation(image, 0, RelocationType::Field20, 0x12345, 0));
  EXPECT_EQ(read_u32(image, 0), 0xabc12345u);
}

// Offset 1 is the last one at which four of the five bytes remain, so offsets 1 and 2 lie on
// either side of the limit.
TEST(ImageAccess, BoundsAreThoseOfTheWholeImage) {
  std::vector<std::uint8_t> image = from_hex("0102030405");
  EXPECT_EQ(read_u32(image, 1), 0x05040302u);
  EXPECT_EQ(read_u32(image, 2).error(), link_error(OUTSIDE));
  // Adding 4 to this offset would wrap to 2, which looks as if it were inside the image; the check
  // has to work without that sum.
  EXPECT_EQ(read_u32(image, SIZE_MAX - 1).error(), link_error(OUTSIDE));
  const std::uint8_t two[2] = {0xaa, 0xbb};
  EXPECT_TRUE(write(image, 3, two));
  EXPECT_EQ(hex(image), "010203aabb");
  // One of the two bytes would still fit here. The final comparison shows that it is not written:
  // the last byte stays bb and does not become aa.
  EXPECT_EQ(write(image, 4, two).error(), link_error(OUTSIDE));
  EXPECT_EQ(write(image, SIZE_MAX, two).error(), link_error(OUTSIDE));
  EXPECT_EQ(hex(image), "010203aabb");
}

// The pass over real objects. Layout: .text (16 bytes) at 0x1000 holds the
// entry `start`; .data (8 bytes) follows at 0x1010 when something reaches it,
// with `data` at 0x1014.
std::string fixture(std::string_view relocations, std::string_view extra_symbols = "",
                    std::string_view extra_sections = "", std::string_view text = "00000000000000000000000000000000") {
  // Other tests depend on the order of these lists. Sections count from 1, so .text is 1, .data 2
  // and .comment 3; symbols start after the null symbol, so `data` is 3 and `ext` is 8. Extra
  // sections go in before .rela.text, which lets a test add relocations that run earlier, and
  // extra symbols go last, so the first of them is number 9. The indentation is part of the YAML
  // and must be kept, also in the strings passed in.
  return elf32_header() + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: ")" +
         std::string(text) + R"("
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    AddressAlign: 4
    Content: "1111111122222222"
  - Name: .comment
    Type: SHT_PROGBITS
    Content: "aaaaaaaa"
  - Name: .empty
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
)" + std::string(extra_sections) +
         R"(  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
)" + std::string(relocations) +
         R"(Symbols:
  - Name: .data
    Type: STT_SECTION
    Section: .data
  - Name: start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
  - Name: data
    Type: STT_OBJECT
    Section: .data
    Value: 4
    Binding: STB_GLOBAL
  - Name: note
    Type: STT_OBJECT
    Section: .comment
    Binding: STB_GLOBAL
  - Name: empty
    Type: STT_FUNC
    Section: .empty
    Binding: STB_GLOBAL
  - Name: low
    Index: SHN_ABS
    Value: 0x100
    Binding: STB_GLOBAL
  - Name: common
    Type: STT_OBJECT
    Index: SHN_COMMON
    Binding: STB_GLOBAL
  - Name: ext
    Binding: STB_GLOBAL
)" + std::string(extra_symbols);
}

// One item for the fixture's relocation list, indented to match it. An empty `symbol` leaves the
// key out, which produces an entry without a target. Offsets without a 0x prefix are decimal: "16"
// is the first byte after .text.
std::string entry(std::string_view offset, std::string_view symbol, std::string_view type,
                  std::string_view addend = "0") {
  std::string text = "      - Offset: " + std::string(offset) + "\n        Type: " + std::string(type) + "\n";
  if (!symbol.empty()) text += "        Symbol: " + std::string(symbol) + "\n";
  return text + "        Addend: " + std::string(addend) + "\n";
}

// The base of 0x1000 puts .text at that address, so an image offset is the address minus 0x1000.
// `retained` names further symbols to keep besides `start`; passing "data" brings .data into the
// image although no entry refers to it.
LinkOptions options(std::map<std::string, std::uint32_t> externals = {}, std::vector<std::string> retained = {}) {
  LinkOptions result;
  result.image_base = 0x1000;
  result.entry_symbol = "start";
  result.retained_symbols = std::move(retained);
  result.externals = std::move(externals);
  return result;
}

// One whole link of a single object. The length of `expected` matters too: 16 bytes mean that only
// .text was placed, 24 bytes that .data was kept as well.
struct PassCase {
  std::string name;
  std::string yaml;
  LinkOptions options;
  std::string expected;  // image bytes in hex, or the link error message
  bool fails = false;
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class Pass : public ::testing::TestWithParam<PassCase> {};

// Runs the complete link, so a case also depends on which sections are reached from `start` and
// where they are placed, not on the relocation pass alone.
TEST_P(Pass, PatchesImageOrFails) {
  const PassCase& c = GetParam();
  auto image = link_yaml({c.yaml}, c.options);
  if (c.fails) {
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), link_error(c.expected));
  } else {
    ASSERT_TRUE(image.has_value()) << image.error();
    EXPECT_EQ(hex(image->bytes), c.expected);
  }
}

// The content of .data as it appears, unpatched, at the end of an image that includes the section.
const std::string DATA = "1111111122222222";
// The 12 bytes of .text that follow its first word, for the cases that patch that word alone.
const std::string ZERO12 = "000000000000000000000000";

// `data` is at 0x1010 + 4 = 0x1014, so a type 4 entry with addend -4 stores 0x1010, "10100000".
// With `low` at 0x100, the addend -512 gives -256 and fails. Bounds are those of the image, not of
// the section: offset 16 patches the first word of .data when that is linked, while offset 14
// fails in an image of 16 bytes. In entries_applied_in_order the first entry stores 0x1000 +
// 0x7ff00000 = 0x7ff01000 and the second replaces its low 20 bits with 0x1014, leaving 0x7ff01014,
// "1410f07f".
INSTANTIATE_TEST_SUITE_P(
    Entries, Pass,
    ::testing::Values(
        // Every fixture also holds symbols without S (ext, common, note,
        // empty): only an entry that names one fails.
        PassCase{"symbol_in_own_object", fixture(entry("0", "data", "4")), options(), "14100000" + ZERO12 + DATA},
        PassCase{"addend", fixture(entry("0", "data", "4", "-4")), options(), "10100000" + ZERO12 + DATA},
        PassCase{"section_symbol", fixture(entry("0", ".data", "4", "2")), options(), "12100000" + ZERO12 + DATA},
        PassCase{"absolute_symbol", fixture(entry("0", "low", "4", "3")), options(), "03010000" + ZERO12},
        PassCase{"negative_value", fixture(entry("0", "low", "4", "-512")), options(), "negative relocation value",
                 true},
        PassCase{"undefined_symbol", fixture(entry("0", "ext", "4")), options(), "undefined symbol ext", true},
        PassCase{"undefined_symbol_from_externals", fixture(entry("0", "ext", "4")), options({{"ext", 0x5000}}),
                 "00500000" + ZERO12},
        PassCase{"own_definition_ignores_externals", fixture(entry("0", "data", "4")), options({{"data", 0x9999}}),
                 "14100000" + ZERO12 + DATA},
        PassCase{"common_symbol", fixture(entry("0", "common", "4")), options(), "relocation symbol has no section",
                 true},
        PassCase{"non_loadable_target", fixture(entry("0", "note", "4")), options(),
                 "symbol refers to discarded section", true},
        PassCase{"empty_target", fixture(entry("0", "empty", "4")), options(), "symbol refers to discarded section",
                 true},
        PassCase{"no_target_symbol", fixture(entry("0", "", "4")), options(), "unsupported relocation target Absolute",
                 true},
        PassCase{"none_type_past_end", fixture(entry("1000", "data", "0")), options(), "00000000" + ZERO12 + DATA},
        PassCase{"past_own_section_inside_image", fixture(entry("16", "start", "4")), options({}, {"data"}),
                 "00000000" + ZERO12 + "00100000" + "22222222"},
        PassCase{"outside_image", fixture(entry("14", "start", "4")), options(), OUTSIDE, true},
        PassCase{"unknown_type", fixture(entry("0", "start", "11")), options(), "unknown Orvanne relocation 11", true},
        PassCase{"unrepresentable", fixture(entry("0", "start", "1")), options(), unrepresentable(1, "1000"), true},
        // Entries on one symbol share its S.
        PassCase{"one_symbol_many_entries", fixture(entry("0", "data", "4") + entry("4", "data", "4", "8")), options(),
                 "14100000"
                 "1c100000"
                 "0000000000000000" +
                     DATA},
        PassCase{"one_symbol_then_negative", fixture(entry("0", "data", "4") + entry("4", "data", "4", "-8192")),
                 options(), "negative relocation value", true},
        PassCase{"entries_applied_in_order", fixture(entry("0", "start", "4", "0x7ff00000") + entry("0", "data", "3")),
                 options(), "1410f07f" + ZERO12 + DATA}),
    [](const auto& info) { return info.param.name; });

// An SHT_REL entry has no addend field, and here the addend counts as zero. The location holds
// 0x12345678 beforehand; were that added, the result would be 0x12346678 and not the plain address
// 0x1000.
TEST(Pass, RelEntriesNeverReadTheLocationAsAddend) {
  const std::string yaml = elf32_header() + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "78563412"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: start
        Type: 4
Symbols:
  - Name: start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
)";
  auto image = link_yaml({yaml}, options());
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(hex(image->bytes), "00100000");
}

TEST(Pass, EntriesOfUnplacedSectionsAreNeverLookedAt) {
  // `note` is retained but its section is not loadable: its entries (an
  // unknown type against an undefined symbol) must not matter.
  const std::string extra = R"(  - Name: .rela.comment
    Type: SHT_RELA
    Info: .comment
    Relocations:
      - Offset: 0
        Symbol: ext
        Type: 12
)";
  // The fixture's own relocation list is empty, so nothing reaches .data and the image is the 16
  // untouched bytes of .text. The pass walks placements, so a section without one has no entries
  // collected.
  auto image = link_yaml({fixture("", "", extra)}, options({}, {"note"}));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(hex(image->bytes), "00000000" + ZERO12);
}

// CREL content: header 0x16 (2 entries, addends, shift 2); entry one at
// offset 0, symbol 3 (data), type 4; entry two at offset 4, type 2, addend 2.
const std::string CREL_CONTENT = "160303040e7e02";

// Two relocation sections patch the same .text, and both write the whole word at offset 0, so the
// result shows which ran last: 0x7ff01000 from .rela.text, where the opposite order would leave
// 0x1014. Only the CREL entries name `data`, so the presence of .data in the image shows that they
// also count when live sections are found.
TEST(Pass, CrelEntriesAfterEarlierRelocationSections) {
  // Info is the number of the section to patch, and 1 is .text because the fixture lists it first.
  // Adding a section ahead of it would make this entry point elsewhere.
  const std::string crel = R"(  - Name: .crel.text
    Type: 0x40000014
    Info: 1
    Link: .symtab
    Content: ")" + CREL_CONTENT +
                           "\"\n";
  // The CREL section comes before .rela.text in the section header table, so
  // its entries run first.
  auto image = link_yaml({fixture(entry("0", "start", "4", "0x7ff00000"), "", crel)}, options());
  ASSERT_TRUE(image.has_value()) << image.error();
  // CREL (earlier section) writes 0x1014 at 0 and 0x1016 at 4; the RELA entry
  // then overwrites the word at 0.
  EXPECT_EQ(hex(image->bytes),
            "0010f07f"
            "16100000"
            "0000000000000000" +
                DATA);
}

// SHN_XINDEX means that the symbol's section number is held in the SHT_SYMTAB_SHNDX table, at the
// symbol's own index. `far` is symbol 9, so the tenth entry applies and names section 2, .data.
// Its address is 0x1010 + 2 = 0x1012. A symbol added to the fixture would shift `far` and need
// another zero in the table.
TEST(Pass, ExtendedSectionIndexSymbol) {
  const std::string extra_sections = R"(  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 ]
)";
  const std::string extra_symbols = R"(  - Name: far
    Type: STT_OBJECT
    Index: SHN_XINDEX
    Value: 2
    Binding: STB_GLOBAL
)";
  auto image = link_yaml({fixture(entry("0", "far", "4"), extra_symbols, extra_sections)}, options());
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(hex(image->bytes), "12100000" + ZERO12 + DATA);
  // The symbol map of the finished image must agree with the patched word, so the extended index
  // has to be followed there too.
  EXPECT_EQ(image->symbols.at("far"), 0x1012u);
}

// One entry relocated on its own: the fixture object's two sections placed at
// 0x1000 and 0x1010, an empty symbol map and a 24-byte image.
class Entry : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts from a zeroed image. The index has to be built
  // before the addresses, which look placements up in it. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    bytes = yaml_object(fixture(""));
    auto parsed = parse_object(bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    object = std::move(*parsed);
    auto table = read_symbol_table(object);
    ASSERT_TRUE(table.has_value()) << table.error();
    symtab = std::move(*table);
    index = index_placements(placements);
    auto resolved = symbol_addresses(symtab, 0, index, symbols);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    addresses = std::move(*resolved);
  }
  std::vector<std::uint8_t> bytes;
  Object object;
  SymbolTable symtab;
  // Written by hand to match the fixture: section 1 is .text at image offset 0 and section 2 is
  // .data right behind it. The other sections are left out, so a target in one of them counts as
  // discarded.
  const std::vector<PlacedSection> placements = {{0, 1, 0x1000, 0, 16}, {0, 2, 0x1010, 16, 8}};
  PlacementIndex index;
  // Empty, so `ext` has no address. SetUp still succeeds, because an unresolved symbol is recorded
  // with its reason and fails only when an entry names it.
  const std::map<std::string, std::uint32_t> symbols;
  SymbolAddresses addresses;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(24, 0);
};

// ELF32 entries cannot reach these limits (32-bit values and offsets, 32-bit
// addends); entries of the reader's 64-bit form can.
TEST_F(Entry, WideEntriesOverflowChecks) {
  // Symbol 3 is `data`, at 0x1014.
  const Relocation huge_addend{0, 4, {TargetKind::Symbol, 3}, std::numeric_limits<std::int64_t>::max()};
  // 0x1014 plus the largest int64 does not fit, and this must be caught as an overflow before the
  // sign of the sum is tested.
  EXPECT_EQ(relocate_entry(image, symtab, placements[0], huge_addend, index, addresses, 0).error(),
            link_error("relocation value overflow"));
  const Relocation huge_offset{std::numeric_limits<std::uint64_t>::max(), 4, {TargetKind::Symbol, 3}, 0};
  // The second placement is needed here: its image offset of 16 makes the sum with the entry's
  // offset overflow. With the first, at offset 0, the sum would still fit and the entry would fail
  // later, as outside the image.
  EXPECT_EQ(relocate_entry(image, symtab, placements[1], huge_offset, index, addresses, 0).error(),
            link_error("relocation offset overflow"));
}

// Forms the ELF reader never produces still have defined outcomes.
TEST_F(Entry, SectionTargetsAndOutOfRangeSymbols) {
  // Section 2 is .data, so the value is its start plus the addend, 0x1010 + 4. No symbol is read
  // on this path.
  Relocation to_section{0, 4, {TargetKind::Section, 2}, 4};
  ASSERT_TRUE(relocate_entry(image, symtab, placements[0], to_section, index, addresses, 0));
  EXPECT_EQ(read_u32(image, 0), 0x1014u);

  // Section 3 is .comment, which has no placement, so the lookup in the index finds nothing.
  Relocation discarded{0, 4, {TargetKind::Section, 3}, 0};
  EXPECT_EQ(relocate_entry(image, symtab, placements[0], discarded, index, addresses, 0).error(),
            link_error("symbol refers to discarded section"));

  // The fixture has far fewer symbols than 5000. The index check has to reject the number before
  // the address list is read at that position.
  Relocation bad_symbol{0, 4, {TargetKind::Symbol, 5000}, 0};
  auto failed = relocate_entry(image, symtab, placements[0], bad_symbol, index, addresses, 0);
  ASSERT_FALSE(failed.has_value());
  // Only the kind is compared: the error comes from the symbol index check and is of kind Object,
  // so its wording is not fixed by this test.
  EXPECT_EQ(failed.error().kind, ElfErrorKind::Object);
}

}  // namespace
}  // namespace zeq::linker
