// The ELF reading layer: CREL decoding, section and symbol rules, compressed
// contents and extended section indices, and the message each kind of damaged
// object gets.
#include "linker/object.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "testing/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/printers.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::linker {
namespace {

using zeq::test::elf32_header;
using zeq::test::from_hex;
using zeq::test::hex;
using zeq::test::yaml_object;
using zeq::test::zlib_compress;
using zeq::test::zstd_compress;

// The reader's results as values, for comparisons.
ElfResult<std::vector<std::uint8_t>> section_contents(const Object& object, std::size_t index) {
  // The bytes are copied out because `data` ends with this call. A plain vector also compares
  // directly with expected bytes such as PAYLOAD.
  ZEQ_TRY_ASSIGN(const SectionData data, section_data(object, index));
  return std::vector<std::uint8_t>(data.bytes().begin(), data.bytes().end());
}

// The name table is looked up afresh on each call, so a faulty name table surfaces here as the
// error of `section_name`.
ElfResult<std::string> name_of_section(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const std::string_view name, section_name(object, section_names(object), index));
  return std::string(name);
}

// Three steps can fail here in turn: the table, the symbol entry, then its name. A case that
// expects a name error therefore needs a table and an entry that still read.
ElfResult<std::string> name_of_symbol(const Object& object, std::size_t index) {
  ZEQ_TRY_ASSIGN(const SymbolTable table, read_symbol_table(object));
  ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(table, index));
  ZEQ_TRY_ASSIGN(const std::string_view name, symbol_name(table, index, symbol));
  return std::string(name);
}

// `section` is the section being relocated, not the relocation table itself. `read_relocations`
// appends to the vector it is given, so starting from an empty one yields this section's entries
// alone.
ElfResult<std::vector<Relocation>> relocations(const Object& object, std::size_t section) {
  std::vector<Relocation> entries;
  DecompressedTables kept;
  ZEQ_TRY(read_relocations(object, section, kept, entries));
  return entries;
}

// Reads every table the way a link can: every section's contents, name and
// relocation entries, and every symbol with its name.
ElfResult<void> read_everything(const Object& object) {
  // This step reports no error itself: a name table of the wrong type shows up at the first
  // `section_name` below.
  const StringTable names = section_names(object);
  for (std::size_t i = 0; i < object.section_count; ++i) {
    // The first failure ends the walk and is what the caller sees, so the order matters when an
    // object has more than one fault. Section 0 is included, as its header can be damaged too.
    ZEQ_TRY(section_data(object, i));
    ZEQ_TRY(section_name(object, names, i));
    ZEQ_TRY(relocations(object, i));
  }
  ZEQ_TRY_ASSIGN(const SymbolTable table, read_symbol_table(object));
  // Symbol 0 is the null entry that starts an ELF symbol table, so names are read from index 1 on.
  for (std::size_t k = 1; k < table.count; ++k) {
    ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(table, k));
    ZEQ_TRY(symbol_name(table, k, symbol));
  }
  return {};
}

// On failure the error replaces the result, and entries decoded before the bad one are dropped
// with the local vector.
ElfResult<std::vector<Relocation>> crel_entries(std::span<const std::uint8_t> contents) {
  std::vector<Relocation> entries;
  ZEQ_TRY(decode_crel(contents, entries));
  return entries;
}

// Builds an expected entry. The argument order puts the symbol before the type, while Relocation
// stores the type second and the target third.
Relocation rel(std::uint64_t offset, std::size_t symbol, std::uint32_t type, std::int64_t addend = 0) {
  Relocation entry{offset, type, {}, addend};
  // Symbol index 0 means no symbol in ELF, so the target keeps its default value instead of naming
  // symbol 0.
  if (symbol != 0) entry.target = {TargetKind::Symbol, symbol};
  return entry;
}

// One CREL input, written as hex digits, with either the entries it decodes to or the error
// message it gives. `expected` is not looked at when `error` is set.
struct CrelCase {
  std::string name;
  std::string content;
  std::vector<Relocation> expected;
  std::string error;  // empty: decodes
};

// GoogleTest finds this by argument type and prints the case name in failures instead of a dump of
// the struct.
void PrintTo(const CrelCase& c, std::ostream* out) { *out << c.name; }

class Crel : public ::testing::TestWithParam<CrelCase> {};

// A case takes one of two paths, chosen by `error`. The ASSERT on `has_value` comes first in both,
// since reading the error of a success or the value of a failure would not be valid.
TEST_P(Crel, Decodes) {
  const CrelCase& c = GetParam();
  auto entries = crel_entries(from_hex(c.content));
  if (!c.error.empty()) {
    ASSERT_FALSE(entries.has_value());
    // The whole error is compared, not just its text, so a CREL fault must also have the kind that
    // `object_error` gives.
    EXPECT_EQ(entries.error(), object_error(c.error));
    return;
  }
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, c.expected);
}

// In "deltas_and_shift", 0x16 is 2 * 8 + 4 + 2. The first entry's flag byte 03 announces a symbol
// and a type delta, giving symbol 3 and type 4 at offset 0. Then 0e has offset delta 1, shifted by
// 2 to 4, with type and addend deltas: 7e is -2, so the type is 2, and 02 is the addend. In
// "long_offset_delta", 8b 10 gives 1 + (0x10 << 4) = 0x101. "absurd_count" holds 0xffffffff, and
// 0xffffffff >> 3 is 536870911 entries, refused against the section's 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Crel,
    ::testing::Values(
        CrelCase{"no_entries", "00", {}, ""},
        // Header 0x16: two entries, addends present, offsets shifted by 2.
        CrelCase{"deltas_and_shift", "160303040e7e02", {rel(0, 3, 4), rel(4, 3, 2, 2)}, ""},
        // Header 8: one entry without addends; the flag byte keeps 2 flag bits.
        CrelCase{"without_addends", "08170104", {rel(5, 1, 4)}, ""},
        CrelCase{"long_offset_delta", "0c8b100104", {rel(0x101, 1, 4)}, ""},
        CrelCase{"negative_addend", "0c07010478", {rel(0, 1, 4, -8)}, ""},
        CrelCase{"addend_wraps_in_32_bits", "0c070104ffffffff0f", {rel(0, 1, 4, -1)}, ""},
        CrelCase{"no_symbol", "0800", {rel(0, 0, 0)}, ""}, CrelCase{"empty", "", {}, "CREL header is cut short"},
        CrelCase{"missing_entries", "16", {}, "CREL section of 0x1 bytes cannot hold the 2 entries its header gives"},
        CrelCase{"cut_in_entry", "160303", {}, "CREL entry 0 is cut short"},
        CrelCase{"absurd_count",
                 "ffffffff0f",
                 {},
                 "CREL section of 0x5 bytes cannot hold the 536870911 entries its header gives"}),
    [](const auto& info) { return info.param.name; });

// Checks which section headers count as loadable, from the type and flags alone. The other header
// fields keep their defaults.
TEST(Sections, Loadable) {
  struct Case {
    std::uint32_t type;
    std::uint64_t flags;
    bool loadable;
  };
  // PROGBITS needs FLAG_ALLOC, and FLAG_TLS rules it out unless FLAG_EXECINSTR is set as well.
  // NOBITS is loadable even without FLAG_ALLOC, but not with FLAG_TLS. Relocation tables, symbol
  // tables and notes stay out even when they carry FLAG_ALLOC.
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

// Checks three separate questions about one symbol: whether it is a definition, whether it is
// absolute, and which section it lies in. They are independent: a section symbol has a section
// without being a definition.
TEST(Symbols, Rules) {
  struct Case {
    std::string name;
    Symbol symbol;
    std::string_view symbol_name;
    bool definition;
    bool absolute;
    std::optional<std::size_t> section;
  };
  // `extended` matters just for symbols whose `shndx` is INDEX_EXTENDED. In the other rows it
  // stays 0.
  auto sym = [](std::uint8_t type, std::uint8_t binding, std::uint32_t shndx, std::uint32_t extended = 0) {
    Symbol s;
    s.type = type;
    s.binding = binding;
    s.shndx = shndx;
    s.extended_index = extended;
    return s;
  };
  const std::uint8_t GLOBAL = 1, WEAK = 2, LOCAL = BINDING_LOCAL;
  // The name takes part in the rule: a local untyped "$x" is a mapping symbol and no definition,
  // while "label" with the same fields is one, and so is "$x" once it is global. Undefined,
  // absolute, common and reserved indices such as 0xff10 give no section. 70000 does not fit the
  // 16-bit index of a symbol entry, hence the extended index; an extended index of 0 gives no
  // section, though the symbol still counts as a definition.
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
    // Adds the row's name to a failure of the three checks below, which share their lines across
    // the rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_definition(c.symbol, c.symbol_name), c.definition);
    EXPECT_EQ(is_absolute(c.symbol), c.absolute);
    EXPECT_EQ(symbol_section(c.symbol), c.section);
  }
}

// .text is relocated by both a REL and a RELA table. Symbol "far" has the index SHN_XINDEX, so its
// section comes from .symtab_shndx, whose entries run parallel to the symbols: null, start, far.
// Entry 2 is 1, which is .text.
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
  // The null section takes index 0, so the first section in the YAML is section 1.
  EXPECT_EQ(name_of_section(*object, 1), ".text");
  EXPECT_EQ(section_header(*object, 1)->addralign, 8u);
  EXPECT_EQ(hex(*section_contents(*object, 1)), "01020304");
  auto table = read_symbol_table(*object);
  ASSERT_TRUE(table.has_value()) << table.error();
  // The count includes the null symbol, so "start" is 1 and "far" is 2.
  EXPECT_EQ(table->count, 3u);
  auto far = read_symbol(*table, 2);
  ASSERT_TRUE(far.has_value()) << far.error();
  EXPECT_EQ(symbol_name(*table, 2, *far), "far");
  // `symbol_section` is given nothing but the symbol, so `read_symbol` must already have stored
  // the extended index in it.
  EXPECT_EQ(symbol_section(*far), 1u);
  // Entries come in table order, REL before RELA, and are not sorted by offset: 2 stands before 1.
  // The REL entry has no addend field and reads as 0, although .text holds 03 04 at offset 2. The
  // RELA entry names no symbol, hence symbol 0.
  EXPECT_EQ(relocations(*object, 1), (std::vector<Relocation>{rel(2, 2, 9), rel(1, 0, 3, -5)}));
  // A section that no relocation table applies to yields an empty list, not an error.
  EXPECT_EQ(relocations(*object, 0), std::vector<Relocation>{});
  EXPECT_EQ(section_header(*object, 99).error().kind, ElfErrorKind::Object);
  // With three symbols the valid indices are 0 to 2, so 3 is the first one refused.
  EXPECT_EQ(read_symbol(*table, 3).error().kind, ElfErrorKind::Object);
}

// These objects are built whole in the wide or big-endian format. The "wide" and "big_endian"
// damage cases instead change a single identification byte in a 32-bit little-endian object. Both
// ways must give the same message.
TEST(Object, BigEndianAndWideObjectsAreRejected) {
  // Builds a minimal YAML object with one section. Class and data encoding are parameters here
  // because `elf32_header` takes none.
  const auto header = [](std::string_view file_class, std::string_view data) {
    return "--- !ELF\nFileHeader:\n  Class: " + std::string(file_class) + "\n  Data: " + std::string(data) +
           "\n  Type: ET_REL\n  Machine: " + std::to_string(zeq21::ELF_MACHINE) +
           "\nSections:\n  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"00\"\n";
  };
  const auto wide = yaml_object(header("ELFCLASS64", "ELFDATA2LSB"));
  const auto big = yaml_object(header("ELFCLASS32", "ELFDATA2MSB"));
  EXPECT_EQ(parse_object(wide).error(), object_error("not a little-endian ELF32 object (class 2, data encoding 1)"));
  EXPECT_EQ(parse_object(big).error(), object_error("not a little-endian ELF32 object (class 1, data encoding 2)"));
}

// A valid object to damage: .text with a RELA table, a zlib-compressed
// section, two symbols; yaml2obj adds .symtab, .strtab and .shstrtab.
const std::vector<std::uint8_t> PAYLOAD(64, 0x5a);

// Puts the 12-byte ELF32 compression header before `stream`: type, uncompressed size, alignment 1.
// `size` is a claim that need not match what the stream yields, and some cases below pass a wrong
// one on purpose.
std::vector<std::uint8_t> chdr32(std::uint32_t type, std::uint32_t size, std::span<const std::uint8_t> stream) {
  std::vector<std::uint8_t> stored;
  for (std::uint32_t word : {type, size, 1u}) append_le32(stored, word);
  stored.insert(stored.end(), stream.begin(), stream.end());
  return stored;
}

// `compressed` becomes the contents of .z as given, header included, so a case can plant a broken
// stream. The YAML order fixes .text at index 1, .rela.text at 2 and .z at 3, and "start" and
// "other" at symbols 1 and 2. The single relocation names "other".
std::vector<std::uint8_t> damaged_base(std::span<const std::uint8_t> compressed) {
  return yaml_object(elf32_header() + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "0102030405060708"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: other
        Type: 4
  - Name: .z
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_COMPRESSED ]
    Content: ")" + hex(compressed) +
                     R"("
Symbols:
  - Name: start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
  - Name: other
    Type: STT_OBJECT
    Section: .text
    Value: 4
    Binding: STB_GLOBAL
)");
}

// Where things lie in an object, found through the reader itself.
struct Layout {
  std::size_t size = 0;
  std::size_t header_table = 0;
  std::size_t sections = 0;
  // Index 0 doubles as "not found", as it belongs to the null section, which has none of these
  // names.
  std::size_t text = 0, rela = 0, z = 0, symtab = 0, strtab = 0, shstrtab = 0;
  // `at` throws on a bad index, so a case with a wrong section number fails loudly instead of
  // reading stray memory.
  SectionHeader header(std::size_t index) const { return headers.at(index); }
  // File offset of a byte within a section header, which is 40 bytes long in ELF32. The offsets
  // used below are 0 for the name, 8 for the flags, 16 for the file offset, 20 for the size and 24
  // for the link.
  std::size_t field(std::size_t index, std::size_t offset) const { return header_table + index * 40 + offset; }
  std::size_t symbol(std::size_t k, std::size_t offset) const {
    // Entries of an ELF32 symbol table are 16 bytes long. The cases use offset 0 for the name and
    // 14 for the 16-bit section index, so symbol 2's name lies 32 bytes into .symtab.
    return static_cast<std::size_t>(headers.at(symtab).offset) + k * 16 + offset;
  }
  std::vector<SectionHeader> headers;
};

// Call this on the undamaged object: it dereferences each section name without checking it first.
// The offsets found then say where to damage a copy.
Layout layout_of(std::span<const std::uint8_t> bytes) {
  Layout layout;
  auto object = parse_object(bytes);
  // EXPECT is used because ASSERT needs a function returning void. On failure the empty layout
  // goes back with `z` at 0, which the Damaged test catches.
  EXPECT_TRUE(object.has_value()) << object.error();
  if (!object) return layout;
  layout.size = bytes.size();
  layout.header_table = object->header_table;
  layout.sections = object->section_count;
  const StringTable names = section_names(*object);
  for (std::size_t i = 0; i < object->section_count; ++i) {
    layout.headers.push_back(header_at(*object, i));
    const std::string_view name = *section_name(*object, names, i);
    if (name == ".text") layout.text = i;
    if (name == ".rela.text") layout.rela = i;
    if (name == ".z") layout.z = i;
    if (name == ".symtab") layout.symtab = i;
    if (name == ".strtab") layout.strtab = i;
    if (name == ".shstrtab") layout.shstrtab = i;
  }
  return layout;
}

// Overwrites two bytes in little-endian order at any offset, aligned or not. The range is not
// checked, so `at + 2` must not exceed the size.
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  store_le<std::uint16_t>(bytes.data() + at, value);
}
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  store_le32(bytes.data() + at, value);
}

// What a damage fails: the parse, or one later read (`read` given), or
// nothing at all (message empty: every table still reads).
using Read = std::function<ElfResult<void>(const Object&, const Layout&)>;

// One way to damage the base object. `message` is a function of the layout because offsets, sizes
// and section numbers are known only once the object has been built.
struct DamageCase {
  std::string name;
  // Takes the bytes by value, so a case edits or shortens its own copy and the valid object stays
  // as it was.
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>, const Layout&)> damage;
  std::function<std::string(const Layout&)> message;
  Read read{};  // empty: the parse fails
  // Cases about a bad stream replace this and leave `damage` returning the bytes unchanged. The
  // default is a correct zlib stream that yields the 64 bytes its header claims.
  std::vector<std::uint8_t> compressed = chdr32(COMPRESS_ZLIB, 64, zlib_compress(PAYLOAD));
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class Damaged : public ::testing::TestWithParam<DamageCase> {};

// Builds the valid object, finds its layout, damages a copy and parses that. A case without `read`
// must fail in the parse. With `read` the parse must succeed, and then either everything reads or
// the given read fails with the message.
TEST_P(Damaged, NamesWhatIsWrongWhereItIsRead) {
  const DamageCase& c = GetParam();
  const auto valid = damaged_base(c.compressed);
  // The layout comes from the object before the damage, so messages can quote the original sizes
  // and offsets.
  const Layout layout = layout_of(valid);
  // Stops the case if the layout was not found. Without it, the damage would be written at offsets
  // computed from zeros.
  ASSERT_NE(layout.z, 0u);
  const auto bytes = c.damage(valid, layout);
  auto object = parse_object(bytes);
  const std::string message = c.message(layout);
  if (!c.read) {
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error(), object_error(message));
    return;
  }
  ASSERT_TRUE(object.has_value()) << object.error();
  if (message.empty()) {
    // The error is streamed, and the walk repeated, just when the expectation fails, so `error()`
    // is not called on a success.
    EXPECT_TRUE(read_everything(*object).has_value()) << read_everything(*object).error();
    return;
  }
  // Runs the narrow read first, which ties the failure to that step. The full walk below must then
  // stop on the same message.
  auto read = c.read(*object, layout);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), object_error(message));
  // The damage fails nothing else.
  EXPECT_EQ(read_everything(*object).error(), object_error(message));
}

// Takes a pointer to a Layout member instead of an index, because the Read constants are made
// before any layout exists. The index is looked up when the read runs.
ElfResult<void> contents_of(std::size_t Layout::*section, const Object& object, const Layout& layout) {
  ZEQ_TRY(section_data(object, layout.*section));
  return {};
}
// For a case with an empty message this merely marks that the parse succeeds: the test returns
// before calling `read` and does the walk itself. With a message, it is called like the other
// reads.
const Read EVERYTHING = [](const Object& object, const Layout&) { return read_everything(object); };
const Read TEXT = [](const Object& object, const Layout& l) { return contents_of(&Layout::text, object, l); };
const Read Z = [](const Object& object, const Layout& l) { return contents_of(&Layout::z, object, l); };
// The name itself is dropped, turning a result that holds a string into the plain success or error
// that Read returns.
const Read TEXT_NAME = [](const Object& object, const Layout& l) -> ElfResult<void> {
  ZEQ_TRY(name_of_section(object, l.text));
  return {};
};
// The null section sits at index 0 in any layout, so the layout is not needed.
const Read NULL_NAME = [](const Object& object, const Layout&) -> ElfResult<void> {
  ZEQ_TRY(name_of_section(object, 0));
  return {};
};
const Read SYMBOL_TABLE = [](const Object& object, const Layout&) -> ElfResult<void> {
  ZEQ_TRY(read_symbol_table(object));
  return {};
};
// Captures `k` by value because the returned read is stored in a case and runs long after this
// call. It goes through table, entry and name.
Read symbol_name_of(std::size_t k) {
  return [k](const Object& object, const Layout&) -> ElfResult<void> {
    ZEQ_TRY(name_of_symbol(object, k));
    return {};
  };
}
// Stops at the symbol entry, before its name. This shows that a bad section index is reported by
// reading the entry, not by a name lookup.
Read symbol_of(std::size_t k) {
  return [k](const Object& object, const Layout&) -> ElfResult<void> {
    ZEQ_TRY_ASSIGN(const SymbolTable table, read_symbol_table(object));
    ZEQ_TRY(read_symbol(table, k));
    return {};
  };
}
// Asks for the entries of .text, through which the damaged .rela.text is reached. The errors
// nevertheless name the table's own section number.
const Read TEXT_RELOCATIONS = [](const Object& object, const Layout& l) -> ElfResult<void> {
  ZEQ_TRY(relocations(object, l.text));
  return {};
};

// The section whose name comes last in the section name table.
std::size_t last_named(const Layout& l) {
  // Starts from the null section as the baseline and keeps the section with the highest name
  // offset. That is the name a missing final NUL lets run off the table.
  std::size_t last = 0;
  for (std::size_t i = 1; i < l.sections; ++i)
    if (l.header(i).name > l.header(last).name) last = i;
  return last;
}

using Bytes = std::vector<std::uint8_t>;

// The plain numbers 16, 32, 46 and 50 are offsets in the ELF32 file header: object type, offset of
// the section header table, size of one section header and index of the section name table. The
// case name becomes part of the test name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Damaged,
    ::testing::Values(
        DamageCase{"empty", [](Bytes, const Layout&) { return Bytes(); },
                   [](const Layout&) { return "not an ELF object"; }},
        DamageCase{"not_elf",
                   [](Bytes b, const Layout&) {
                     b[1] = 'e';
                     return b;
                   },
                   [](const Layout&) { return "not an ELF object"; }},
        DamageCase{
            "shorter_than_file_header",
            [](Bytes b, const Layout&) {
              // The first 30 bytes keep the ELF magic, so the object passes that check and is
              // refused for its length: 0x1e against the 0x34 of the file header.
              b.resize(30);
              return b;
            },
            [](const Layout&) { return "object is 0x1e bytes, shorter than an ELF32 file header (0x34 bytes)"; }},
        DamageCase{"wide",
                   [](Bytes b, const Layout&) {
                     b[4] = 2;
                     return b;
                   },
                   [](const Layout&) { return "not a little-endian ELF32 object (class 2, data encoding 1)"; }},
        DamageCase{"big_endian",
                   [](Bytes b, const Layout&) {
                     b[5] = 2;
                     return b;
                   },
                   [](const Layout&) { return "not a little-endian ELF32 object (class 1, data encoding 2)"; }},
        // The reader takes what the identification and the tables allow;
        // the object's type is not one of them.
        DamageCase{"executable",
                   [](Bytes b, const Layout&) {
                     put16(b, 16, 2);
                     return b;
                   },
                   [](const Layout&) { return ""; }, EVERYTHING},
        DamageCase{"header_entry_size",
                   [](Bytes b, const Layout&) {
                     // 64 is the size of an ELF64 section header. An ELF32 one has 40 bytes, the
                     // 0x28 in the message.
                     put16(b, 46, 64);
                     return b;
                   },
                   [](const Layout&) { return "section header entry size 0x40 is not 0x28"; }},
        DamageCase{"header_table_truncated",
                   [](Bytes b, const Layout& l) {
                     // Leaves the last section header one byte short, the smallest cut the range
                     // check has to notice.
                     b.resize(l.header_table + l.sections * 40 - 1);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section header table at offset 0x{:x} (0x{:x} bytes) runs past the end of "
                         "the object (0x{:x} bytes)",
                         l.header_table, l.sections * 40, l.header_table + l.sections * 40 - 1);
                   }},
        DamageCase{"header_table_at_odd_offset_past_end",
                   [](Bytes b, const Layout& l) {
                     // Just one byte of the object is left at the new offset, so not even the
                     // first header fits.
                     put32(b, 32, static_cast<std::uint32_t>(l.size - 1));
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section header table at offset 0x{:x} (0x{:x} bytes) runs past the end of "
                         "the object (0x{:x} bytes)",
                         l.size - 1, l.sections * 40, l.size);
                   }},
        DamageCase{"section_past_end",
                   [](Bytes b, const Layout& l) {
                     // The file offset stays valid and the size alone is too large, so the parse
                     // succeeds and the fault appears when the contents are read.
                     put32(b, l.field(l.text, 20), 0x100000);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: contents at offset 0x{:x} (0x100000 bytes) run past the end of "
                         "the object (0x{:x} bytes)",
                         l.text, l.header(l.text).offset, l.size);
                   },
                   TEXT},
        DamageCase{"section_offset_past_end",
                   [](Bytes b, const Layout& l) {
                     // With the 8 bytes of .text, offset plus size is 0x100000004. In 32 bits that
                     // wraps to 4 and would look in range, so the check must not be done on a
                     // wrapped sum.
                     put32(b, l.field(l.text, 16), 0xfffffffc);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: contents at offset 0xfffffffc (0x8 bytes) run past the end of "
                         "the object (0x{:x} bytes)",
                         l.text, l.size);
                   },
                   TEXT},
        DamageCase{"name_table_index_out_of_range",
                   [](Bytes b, const Layout&) {
                     // An index that names no section fails the parse itself. The next case uses
                     // an index in range but of the wrong type, which is reported at the first
                     // name read.
                     put16(b, 50, 99);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section name string table index 99 out of range ({} sections)", l.sections);
                   }},
        DamageCase{"name_table_not_a_string_table",
                   [](Bytes b, const Layout& l) {
                     // The section number in the message is that of the supposed string table, not
                     // of the section being named. The full walk asks for the name of section 0
                     // first and must give the same number.
                     put16(b, 50, static_cast<std::uint16_t>(l.text));
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section {}: section name string table is not a string table (type 0x1)",
                                        l.text);
                   },
                   TEXT_NAME},
        // Only the last name runs into the end of the table.
        DamageCase{"name_table_without_final_nul",
                   [](Bytes b, const Layout& l) {
                     const SectionHeader names = l.header(l.shstrtab);
                     // Replaces the NUL that ends the table, so the last name has no terminator
                     // inside it.
                     b[names.offset + names.size - 1] = 'x';
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section {}: name at offset 0x{:x} runs past the end of string table {}",
                                        last_named(l), l.header(last_named(l)).name, l.shstrtab);
                   },
                   EVERYTHING},
        DamageCase{"section_name_outside_table",
                   [](Bytes b, const Layout& l) {
                     put32(b, l.field(l.text, 0), 0x1000);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section {}: name offset 0x1000 outside string table {}", l.text, l.shstrtab);
                   },
                   TEXT_NAME},
        // The null section's too: a link map names every section whose
        // header looks loadable, index 0 included.
        DamageCase{"null_section_name_outside_table",
                   [](Bytes b, const Layout& l) {
                     put32(b, l.field(0, 0), 0x4000006);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section 0: name offset 0x4000006 outside string table {}", l.shstrtab);
                   },
                   NULL_NAME},
        DamageCase{"symbol_name_outside_table",
                   [](Bytes b, const Layout& l) {
                     put32(b, l.symbol(2, 0), 0x777);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("symbol 2: name offset 0x777 outside string table {}", l.strtab);
                   },
                   symbol_name_of(2)},
        DamageCase{"symbol_strings_not_a_string_table",
                   [](Bytes b, const Layout& l) {
                     // Redirects the link of .symtab to .text, which is PROGBITS, the type 0x1 in
                     // the message. The number reported is that of the linked section, not of
                     // .symtab.
                     put32(b, l.field(l.symtab, 24), static_cast<std::uint32_t>(l.text));
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format("section {}: symbol string table is not a string table (type 0x1)", l.text);
                   },
                   symbol_name_of(1)},
        DamageCase{"symbol_table_not_whole_entries",
                   [](Bytes b, const Layout& l) {
                     // Three symbols take 48 bytes, so the size becomes 47, or 0x2f, which is not
                     // a multiple of 16.
                     put32(b, l.field(l.symtab, 20), static_cast<std::uint32_t>(l.header(l.symtab).size - 1));
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: symbol table size 0x{:x} is not a whole number of 0x10-byte "
                         "entries",
                         l.symtab, l.header(l.symtab).size - 1);
                   },
                   SYMBOL_TABLE},
        // A symbol's section index is a number until a link fetches that
        // section.
        DamageCase{"symbol_section_out_of_range",
                   [](Bytes b, const Layout& l) {
                     put16(b, l.symbol(1, 14), 50);
                     return b;
                   },
                   [](const Layout&) { return ""; }, EVERYTHING},
        DamageCase{
            "extended_index_without_table",
            [](Bytes b, const Layout& l) {
              // 0xffff is SHN_XINDEX, which sends the reader to an extended index table. The base
              // object has none, so symbol 1 cannot be read, unlike the previous case, where 50 is
              // an ordinary number.
              put16(b, l.symbol(1, 14), 0xffff);
              return b;
            },
            [](const Layout&) { return "symbol 1: extended section index without an extended section index table"; },
            symbol_of(1)},
        DamageCase{"relocation_table_not_whole_entries",
                   [](Bytes b, const Layout& l) {
                     // The table holds one 12-byte RELA entry; 11 bytes, or 0xb, leave it
                     // incomplete.
                     put32(b, l.field(l.rela, 20), 11);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: relocation table size 0xb is not a whole number of 0xc-byte "
                         "entries",
                         l.rela);
                   },
                   TEXT_RELOCATIONS},
        DamageCase{"compression_header_cut",
                   [](Bytes b, const Layout& l) {
                     // Eight bytes would hold the type and the size but not the alignment, so the
                     // header counts as cut even though the first two words are there.
                     put32(b, l.field(l.z, 20), 8);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: compressed contents (0x8 bytes) shorter than the 0xc-byte "
                         "compression header",
                         l.z);
                   },
                   Z},
        // Empty or not, a compressed section has its compression header.
        DamageCase{"compressed_and_empty",
                   [](Bytes b, const Layout& l) {
                     put32(b, l.field(l.z, 20), 0);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: compressed contents (0x0 bytes) shorter than the 0xc-byte "
                         "compression header",
                         l.z);
                   },
                   Z},
        DamageCase{"compressed_relocation_table_empty",
                   [](Bytes b, const Layout& l) {
                     // Both fields are needed: with size 0 alone the table could pass as one
                     // without entries. The compressed flag makes the missing header an error.
                     put32(b, l.field(l.rela, 8), FLAG_COMPRESSED);
                     put32(b, l.field(l.rela, 20), 0);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: compressed contents (0x0 bytes) shorter than the 0xc-byte "
                         "compression header",
                         l.rela);
                   },
                   TEXT_RELOCATIONS},
        // A header that claims more than its stream may yield is refused
        // before anything is decompressed: a table by 64 times its stream...
        DamageCase{"relocation_table_claims_too_much",
                   [](Bytes b, const Layout& l) {
                     put32(b, l.field(l.rela, 8), FLAG_COMPRESSED);
                     // The single 12-byte RELA entry is overwritten in place and becomes a
                     // compression header. Nothing is left after it, hence the 0x0-byte stream in
                     // the message.
                     const auto at = static_cast<std::size_t>(l.header(l.rela).offset);
                     put32(b, at, COMPRESS_ZSTD);
                     put32(b, at + 4, 0xffffffff);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: compression header gives 0xffffffff bytes, more than 64 times its "
                         "0x0-byte stream",
                         l.rela);
                   },
                   TEXT_RELOCATIONS},
        // ... a loadable section by that or its own size, whichever is larger.
        DamageCase{"loadable_section_claims_too_much",
                   [](Bytes b, const Layout& l) {
                     // Offset 4 is the size field of the compression header. The stream behind it
                     // stays valid, so the claimed size alone causes the refusal.
                     put32(b, static_cast<std::size_t>(l.header(l.z).offset) + 4, 0xffffffff);
                     return b;
                   },
                   [](const Layout& l) {
                     return fmt::format(
                         "section {}: compression header gives 0xffffffff bytes, more than 64 times its "
                         "0x{:x}-byte stream",
                         l.z, l.header(l.z).size - 12);
                   },
                   Z},
        DamageCase{"unknown_compression",
                   [](Bytes b, const Layout& l) {
                     put32(b, static_cast<std::size_t>(l.header(l.z).offset), 7);
                     return b;
                   },
                   [](const Layout& l) { return fmt::format("section {}: unknown compression type 7", l.z); }, Z},
        DamageCase{"zlib_corrupt", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) { return fmt::format("section {}: zlib stream is corrupt or cut short", l.z); },
                   Z, chdr32(COMPRESS_ZLIB, 64, std::vector<std::uint8_t>(40, 0xee))},
        DamageCase{"zlib_cut_short", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) { return fmt::format("section {}: zlib stream is corrupt or cut short", l.z); },
                   Z,
                   [] {
                     auto stream = zlib_compress(PAYLOAD);
                     // The last 4 bytes of a zlib stream are its checksum. The payload itself may
                     // decode completely, yet the stream must still be reported as cut short.
                     stream.resize(stream.size() - 4);
                     return chdr32(COMPRESS_ZLIB, 64, stream);
                   }()},
        DamageCase{"zstd_corrupt", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) { return fmt::format("section {}: zstd stream is corrupt", l.z); }, Z,
                   chdr32(COMPRESS_ZSTD, 64, std::vector<std::uint8_t>(40, 0xee))},
        DamageCase{"zstd_cut_short", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) { return fmt::format("section {}: zstd stream is cut short", l.z); }, Z,
                   [] {
                     auto stream = zstd_compress(PAYLOAD);
                     // Zstandard tells a cut stream from a corrupt one in its message, while both
                     // zlib cases share one text.
                     stream.resize(stream.size() - 3);
                     return chdr32(COMPRESS_ZSTD, 64, stream);
                   }()},
        DamageCase{"larger_than_header", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) {
                     // The stream yields 64 bytes against a claimed 10, the 0xa in the message.
                     // Output must stop at the claimed size and the surplus be reported.
                     return fmt::format(
                         "section {}: decompresses to more than the 0xa bytes its compression header "
                         "gives",
                         l.z);
                   },
                   Z, chdr32(COMPRESS_ZLIB, 10, zlib_compress(PAYLOAD))},
        DamageCase{"smaller_than_header", [](Bytes b, const Layout&) { return b; },
                   [](const Layout& l) {
                     // The opposite mismatch: 64 bytes (0x40) arrive where 80 (0x50) are claimed.
                     // The claim is well under 64 times the stream, so it passes that limit and
                     // the difference is found after decompression.
                     return fmt::format("section {}: decompresses to 0x40 bytes, its compression header gives 0x50",
                                        l.z);
                   },
                   Z, chdr32(COMPRESS_ZSTD, 80, zstd_compress(PAYLOAD))}),
    [](const auto& info) { return info.param.name; });

// Tables appended one after another grow the entries geometrically, so that K
// relocation tables of one section cost time linear in their entries; a
// reservation of exactly each next table's entries copied every earlier
// entry once per table.
TEST(Object, RelocationEntriesGrowGeometrically) {
  // The base object has one relocation for .text, so each read below appends exactly one entry.
  const auto bytes = damaged_base(chdr32(COMPRESS_ZLIB, 64, zlib_compress(PAYLOAD)));
  auto object = parse_object(bytes);
  ASSERT_TRUE(object.has_value()) << object.error();
  const Layout layout = layout_of(bytes);
  std::vector<Relocation> entries;
  DecompressedTables kept;
  std::size_t moves = 0;
  for (int i = 0; i < 1000; ++i) {
    // A changed data pointer means the vector moved to a new buffer, which is how reallocations
    // are counted from outside.
    const Relocation* before = entries.data();
    ASSERT_TRUE(read_relocations(*object, layout.text, kept, entries).has_value());
    if (entries.data() != before) ++moves;
  }
  EXPECT_EQ(entries.size(), 1000u);
  // Doubling from 1 to 1024 takes 11 steps, enough for 1000 entries. Reserving the exact size on
  // each call would come near 1000 moves.
  EXPECT_LE(moves, 11u);  // 1, 2, 4, ... 1024
}

// Indices that come from the caller or from relocation entries are checked
// where they are used.
TEST(Object, IndicesOutOfRange) {
  const auto bytes = damaged_base(chdr32(COMPRESS_ZLIB, 64, zlib_compress(PAYLOAD)));
  auto object = parse_object(bytes);
  ASSERT_TRUE(object.has_value()) << object.error();
  // Section 3 is .z. Its contents come back decompressed, which also shows that the undamaged base
  // object reads properly.
  EXPECT_EQ(section_contents(*object, 3), PAYLOAD);
  const std::string sections = std::to_string(object->section_count);
  EXPECT_EQ(section_header(*object, 99).error(),
            object_error("section index 99 out of range (" + sections + " sections)"));
  // An unknown section is an error here, unlike a known section without relocations, which gives
  // an empty list.
  EXPECT_EQ(relocations(*object, 99).error(),
            object_error("section index 99 out of range (" + sections + " sections)"));
  auto table = read_symbol_table(*object);
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(read_symbol(*table, 3).error(), object_error("symbol index 3 out of range (3 symbols)"));
}

// An object whose header table starts at an odd offset reads as the same
// object laid out with an aligned table.
TEST(Object, MisalignedHeaderTable) {
  const auto valid = damaged_base(chdr32(COMPRESS_ZLIB, 64, zlib_compress(PAYLOAD)));
  const auto shifted = zeq::test::with_header_table_moved(valid, 1);
  // Offset 32 of the file header holds the table's offset. This confirms that the table really is
  // misaligned; otherwise the comparison below would prove nothing.
  ASSERT_EQ(load_le32(shifted.data() + 32) % 2, 1u);
  auto a = parse_object(valid);
  auto b = parse_object(shifted);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Equal counts are required first, because the loop uses the indices of `a` on both objects.
  ASSERT_EQ(a->section_count, b->section_count);
  // Sections keep their numbers when the table moves, so equal indices can be compared one to one.
  // Names, contents and relocations are read through the moved headers in `b`.
  for (std::size_t i = 0; i < a->section_count; ++i) {
    EXPECT_EQ(name_of_section(*a, i), name_of_section(*b, i));
    EXPECT_EQ(section_contents(*a, i), section_contents(*b, i));
    EXPECT_EQ(relocations(*a, i), relocations(*b, i));
  }
}

}  // namespace
}  // namespace zeq::linker
