// The ELF reading layer: CREL decoding, section and symbol rules, compressed
// contents and extended section indices.
#include "linker/object.hpp"

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "testing/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::linker {
namespace {

using zeq::test::elf32_header;
using zeq::test::from_hex;
using zeq::test::hex;
using zeq::test::yaml_object;
using zeq::test::zlib_compress;

Relocation rel(std::uint64_t offset, std::size_t symbol, std::uint32_t type, std::int64_t addend = 0) {
  Relocation entry{offset, type, {}, addend};
  if (symbol != 0) entry.target = {TargetKind::Symbol, symbol};
  return entry;
}

struct CrelCase {
  std::string name;
  std::string content;
  bool is64;
  std::vector<Relocation> expected;
  bool fails = false;
};

void PrintTo(const CrelCase& c, std::ostream* out) { *out << c.name; }

class Crel : public ::testing::TestWithParam<CrelCase> {};

TEST_P(Crel, Decodes) {
  const CrelCase& c = GetParam();
  auto entries = decode_crel(from_hex(c.content), c.is64);
  if (c.fails) {
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().kind, ElfErrorKind::Object);
    return;
  }
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Crel,
    ::testing::Values(
        CrelCase{"no_entries", "00", false, {}},
        // Header 0x16: two entries, addends present, offsets shifted by 2.
        CrelCase{"deltas_and_shift", "160303040e7e02", false, {rel(0, 3, 4), rel(4, 3, 2, 2)}},
        // Header 8: one entry without addends; the flag byte keeps 2 flag bits.
        CrelCase{"without_addends", "08170104", false, {rel(5, 1, 4)}},
        CrelCase{"long_offset_delta", "0c8b100104", false, {rel(0x101, 1, 4)}},
        CrelCase{"negative_addend", "0c07010478", false, {rel(0, 1, 4, -8)}},
        CrelCase{"addend_wraps_in_32_bits", "0c070104ffffffff0f", false, {rel(0, 1, 4, -1)}},
        CrelCase{"addend_wide_in_64_bits", "0c070104ffffffff0f", true, {rel(0, 1, 4, 0xffffffff)}},
        CrelCase{"no_symbol", "0800", false, {rel(0, 0, 0)}},
        CrelCase{"empty", "", false, {}, true},
        CrelCase{"missing_entries", "16", false, {}, true},
        CrelCase{"cut_in_entry", "160303", false, {}, true},
        CrelCase{"absurd_count", "ffffffff0f", false, {}, true}),
    [](const auto& info) { return info.param.name; });

TEST(Sections, Loadable) {
  struct Case {
    std::uint32_t type;
    std::uint64_t flags;
    bool loadable;
  };
  const Case cases[] = {
      {SECTION_PROGBITS, FLAG_ALLOC, true},
      {SECTION_PROGBITS, FLAG_ALLOC | FLAG_EXECINSTR, true},
      {SECTION_PROGBITS, FLAG_ALLOC | FLAG_TLS, false},
      {SECTION_PROGBITS, FLAG_ALLOC | FLAG_TLS | FLAG_EXECINSTR, true},
      {SECTION_PROGBITS, FLAG_EXECINSTR, false},
      {SECTION_PROGBITS, 0, false},
      {SECTION_NOBITS, 0, true},
      {SECTION_NOBITS, FLAG_ALLOC, true},
      {SECTION_NOBITS, FLAG_ALLOC | FLAG_TLS, false},
      {SECTION_REL, FLAG_ALLOC, false},
      {SECTION_RELA, FLAG_ALLOC, false},
      {2 /* symbol table */, FLAG_ALLOC, false},
      {7 /* note */, FLAG_ALLOC, false},
  };
  for (const Case& c : cases) {
    SectionHeader header;
    header.type = c.type;
    header.flags = c.flags;
    EXPECT_EQ(is_loadable(header), c.loadable) << "type " << c.type << " flags " << c.flags;
  }
}

TEST(Symbols, Rules) {
  struct Case {
    std::string name;
    Symbol symbol;
    std::string_view symbol_name;
    bool definition;
    bool absolute;
    std::optional<std::size_t> section;
  };
  auto sym = [](std::uint8_t type, std::uint8_t binding, std::uint32_t shndx, std::uint32_t extended = 0) {
    Symbol s;
    s.type = type;
    s.binding = binding;
    s.shndx = shndx;
    s.extended_index = extended;
    return s;
  };
  const std::uint8_t GLOBAL = 1, WEAK = 2, LOCAL = BINDING_LOCAL;
  const Case cases[] = {
      {"global_function", sym(SYMBOL_FUNC, GLOBAL, 3), "f", true, false, 3},
      {"local_object", sym(SYMBOL_OBJECT, LOCAL, 3), "o", true, false, 3},
      {"weak_untyped", sym(SYMBOL_NOTYPE, WEAK, 3), "$w", true, false, 3},
      {"local_untyped", sym(SYMBOL_NOTYPE, LOCAL, 3), "label", true, false, 3},
      {"local_mapping_symbol", sym(SYMBOL_NOTYPE, LOCAL, 3), "$x", false, false, 3},
      {"global_dollar_untyped", sym(SYMBOL_NOTYPE, GLOBAL, 3), "$x", true, false, 3},
      {"section", sym(SYMBOL_SECTION, LOCAL, 3), "", false, false, 3},
      {"file", sym(SYMBOL_FILE, LOCAL, INDEX_ABSOLUTE), "a.s", false, false, std::nullopt},
      {"tls", sym(6, GLOBAL, 3), "t", false, false, 3},
      {"undefined", sym(SYMBOL_NOTYPE, GLOBAL, INDEX_UNDEFINED), "u", false, false, std::nullopt},
      {"absolute", sym(SYMBOL_OBJECT, GLOBAL, INDEX_ABSOLUTE), "a", false, true, std::nullopt},
      {"common", sym(SYMBOL_OBJECT, GLOBAL, INDEX_COMMON), "c", false, false, std::nullopt},
      {"reserved", sym(SYMBOL_OBJECT, GLOBAL, 0xff10), "r", false, false, std::nullopt},
      {"extended", sym(SYMBOL_FUNC, GLOBAL, INDEX_EXTENDED, 70000), "x", true, false, 70000},
      {"extended_zero", sym(SYMBOL_FUNC, GLOBAL, INDEX_EXTENDED, 0), "x", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_definition(c.symbol, c.symbol_name), c.definition);
    EXPECT_EQ(is_absolute(c.symbol), c.absolute);
    EXPECT_EQ(symbol_section(c.symbol), c.section);
  }
}

TEST(Object, ReadsSectionsSymbolsAndExtendedIndices) {
  const auto bytes = yaml_object(elf32_header() + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 8
    Content: "01020304"
  - Name: .symtab_shndx
    Type: SHT_SYMTAB_SHNDX
    Link: .symtab
    Entries: [ 0, 0, 1 ]
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 2
        Symbol: far
        Type: 9
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 1
        Type: 3
        Addend: -5
Symbols:
  - Name: start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
  - Name: far
    Type: STT_OBJECT
    Index: SHN_XINDEX
    Value: 2
    Binding: STB_GLOBAL
)");
  auto object = parse_object(bytes);
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(section_name(*object, 1), ".text");
  EXPECT_EQ(section_header(*object, 1)->addralign, 8u);
  EXPECT_EQ(hex(*section_contents(*object, 1)), "01020304");
  EXPECT_EQ(object->symbol_count, 3u);
  auto far = read_symbol(*object, 2);
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_EQ(symbol_name(*object, *far), "far");
  EXPECT_EQ(symbol_section(*far), 1u);
  EXPECT_EQ(relocations(*object, 1), (std::vector<Relocation>{rel(2, 2, 9), rel(1, 0, 3, -5)}));
  EXPECT_EQ(relocations(*object, 0), std::vector<Relocation>{});
  EXPECT_EQ(section_header(*object, 99).error().kind, ElfErrorKind::Object);
  EXPECT_EQ(read_symbol(*object, 3).error().kind, ElfErrorKind::Object);
}

TEST(Object, BigEndianCompressionHeader) {
  const std::vector<std::uint8_t> payload(40, 0x42);
  std::vector<std::uint8_t> stored = {0, 0, 0, 1, 0, 0, 0, 40, 0, 0, 0, 1};
  const auto stream = zlib_compress(payload);
  stored.insert(stored.end(), stream.begin(), stream.end());
  const auto bytes = yaml_object(R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: )" + std::to_string(zeq21::ELF_MACHINE) + R"(
Sections:
  - Name: .z
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_COMPRESSED ]
    Content: ")" + hex(stored) + "\"\n");
  auto object = parse_object(bytes);
  ASSERT_TRUE(object.has_value()) << object.error();
  auto contents = section_contents(*object, 1);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  EXPECT_EQ(*contents, payload);
}

}  // namespace
}  // namespace zeq::linker
