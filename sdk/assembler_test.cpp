// Tests of the assembler: every instruction form against its encoder, the
// relocations of symbol operands, directives, and file:line errors.
#include "sdk/assembler.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "sdk/object_file.hpp"
#include "support/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/printers.hpp"

namespace zeq::sdk {
namespace {

using namespace zeq::codegen;

// Feeds short sources to assemble() and checks the outcome: single instructions against the
// codegen encoders, symbol operands as relocations read back from the ELF object, and rejected
// sources by the exact text of their error. The parameterised suites run one body over a table of
// cases, while the plain tests look straight into the resulting sections and symbols. This helper
// reads a little-endian word from a section's stored bytes; it tests the offset before
// subtracting, so size minus offset cannot wrap. A word that does not fit adds a nonfatal failure
// and yields 0, so the test carries on.
std::uint32_t word(const Section& section, std::uint32_t offset) {
  if (offset > section.bytes.size() || section.bytes.size() - offset < 4) {
    ADD_FAILURE() << "no word at offset " << offset << " of " << section.name;
    return 0;
  }
  return load_le32(section.bytes.data() + offset);
}

// Relocation types in the form that the third field of test::ElfRelocation takes, so expected
// entries compare directly with those read from the object.
constexpr auto FIELD20 = zeq21::number(zeq21::RelocationType::Field20);
constexpr auto ABSOLUTE32 = zeq21::number(zeq21::RelocationType::Absolute32);
constexpr auto WORD19 = zeq21::number(zeq21::RelocationType::WordField19);

// One instruction and the word the encoder gives for the same operands. The expected word may be
// empty, so the test asserts that it holds a value before reading it.
struct FormCase {
  const char* line;
  Word expected;
};

class InstructionFormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(InstructionFormTest, MatchesTheEncoder) {
  const auto& c = GetParam();
  ASSERT_TRUE(c.expected.has_value()) << c.line;
  // The line has no section directive and no final newline, so these cases also rely on .text
  // being the default section and on an unterminated last line being assembled.
  auto assembly = assemble("t.S", c.line);
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  // ASSERT rather than EXPECT, because sections[0] is read next and must exist.
  ASSERT_EQ(assembly->sections.size(), 1u);
  const auto& text = assembly->sections[0];
  EXPECT_EQ(text.name, ".text");
  ASSERT_EQ(text.size, 4u);
  EXPECT_EQ(word(text, 0), *c.expected) << c.line;
  // Numeric operands are encoded on the spot. Even a branch target such as 0x1FFFFC leaves nothing
  // for the linker, unlike a symbol operand.
  EXPECT_TRUE(text.relocations.empty());
}

// The cases sit on the limits of the operand ranges as well as inside them: setzi at 0 and
// 0xFFFFF, add at -32768 and 32767, shl at 0xFFF. The largest branch target, 0x1FFFFC, is 4 *
// 0x7FFFF, the last multiple of 4 whose word number fits 19 bits. AssemblerErrorTest holds values
// just outside these ranges. A new line must still differ from the others after the name function
// has dropped its punctuation, because GoogleTest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(
    Forms, InstructionFormTest,
    ::testing::Values(FormCase{"br m0", encode_br_m(0)}, FormCase{"br m15", encode_br_m(15)},
                      FormCase{"put 0xA7, m15", encode_put_special_m(0xA7, 15)},
                      FormCase{"put 255, m0", encode_put_special_m(255, 0)},
                      FormCase{"put 0, m9", encode_put_special_m(0, 9)},
                      FormCase{"setzi m0, 0xFFFFF", encode_setzi_m(0, 0xFFFFF)},
                      FormCase{"setzi m3, 0x12345", encode_setzi_m(3, 0x12345)},
                      FormCase{"setzi m15, 0", encode_setzi_m(15, 0)},
                      FormCase{"add m11, m11, -8", encode_add_m_immediate(11, 11, -8)},
                      FormCase{"add m2, m5, 32767", encode_add_m_immediate(2, 5, 32767)},
                      FormCase{"add m2, m5, -32768", encode_add_m_immediate(2, 5, -32768)},
                      FormCase{"add m0, m0, -1", encode_add_m_immediate(0, 0, -1)},
                      FormCase{"shl m0, m0, 12", encode_shl_m_immediate(0, 0, 12)},
                      FormCase{"shl m4, m7, 0xFFF", encode_shl_m_immediate(4, 7, 0xFFF)},
                      FormCase{"brz m0, 0", encode_brz_m_immediate(0, 0)},
                      FormCase{"brz m6, 0x1FFFFC", encode_brz_m_immediate(6, 0x1FFFFC)},
                      FormCase{"call m10, 0x4C100", encode_call_m_immediate(10, 0x4C100)},
                      FormCase{"call m9, 0x1FFFFC", encode_call_m_immediate(9, 0x1FFFFC)},
                      FormCase{"ld32 m0, m11, m15, 0", encode_ld32_m_immediate(0, 11, 15, 0)},
                      FormCase{"ld32 m1, m2, m3, 4", encode_ld32_m_immediate(1, 2, 3, 4)},
                      FormCase{"ld32 m0, m11, m15, 4095", encode_ld32_m_immediate(0, 11, 15, 4095)},
                      FormCase{"st32 m0, m11, m15, 0", encode_st32_m_immediate(0, 11, 15, 0)},
                      FormCase{"st32 m1, m2, m3, 4", encode_st32_m_immediate(1, 2, 3, 4)},
                      FormCase{"st32 m14, m13, m12, 0xFFF", encode_st32_m_immediate(14, 13, 12, 0xFFF)}),
    // Named after the line ("add_m2_m5_-32768" becomes "add_m2_m5_m32768"):
    // the default name would print the case's pointer.
    [](const ::testing::TestParamInfo<FormCase>& info) {
      std::string name;
      for (const char* c = info.param.line; *c != '\0'; ++c) {
        // GoogleTest accepts only letters, digits and underscores here. Commas match no branch and
        // vanish, and a second space in a row adds nothing. The cast is needed because isalnum is
        // undefined for a negative char.
        if (std::isalnum(static_cast<unsigned char>(*c)))
          name += *c;
        else if (*c == '-')
          name += 'm';
        else if (*c == ' ' && !name.ends_with('_'))
          name += '_';
      }
      return name;
    });

// A few words written out, so that a fault shared by encoder and assembler
// still shows.
TEST(AssemblerTest, KnownWords) {
  // The operands can be read off the hex digits. For setzi, register 3 is followed by 12345; add
  // keeps -8 in its low 16 bits as FFF8; call stores its target divided by 4, so 0x4C100 becomes
  // 0x13040. Loads and stores place the second register before the first: ld32 m0, m11, m15 shows
  // B, 0, F. Their offset is stored undivided, so the 4 of st32 stays 004.
  auto assembly = assemble("t.S",
                           "setzi m3, 0x12345\n"
                           "add m11, m11, -8\n"
                           "call m10, 0x4C100\n"
                           "ld32 m0, m11, m15, 0\n"
                           "st32 m1, m2, m3, 4\n"
                           "put 0xA7, m15\n");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  const auto& text = assembly->sections[0];
  // Each instruction fills one word, so the words sit at multiples of 4 in source order.
  EXPECT_EQ(word(text, 0), 0x19312345u);
  EXPECT_EQ(word(text, 4), 0x22BBFFF8u);
  EXPECT_EQ(word(text, 8), 0x18A13040u);
  EXPECT_EQ(word(text, 12), 0x01B0F000u);
  EXPECT_EQ(word(text, 16), 0x4F213004u);
  EXPECT_EQ(word(text, 20), 0x43F080A7u);
}

// A source, the relocations its object must carry, and a mask over one word of its first section.
// An expected entry lists the section, the offset in it, the type, the symbol name and the addend.
struct RelocationCase {
  const char* name;
  const char* source;
  // Compared as a whole and in order, so an extra or swapped entry fails as well.
  std::vector<test::ElfRelocation> expected;
  std::uint32_t word_offset;  // of the patched word, in the first section
  std::uint32_t field_mask;   // bits of that word that must still be 0
};

class RelocationTest : public ::testing::TestWithParam<RelocationCase> {};

// Looks at the finished object instead of the Assembly, so assemble() and write_object() must
// agree on symbols and addends for a case to pass.
TEST_P(RelocationTest, ComesOutInTheObject) {
  const auto& c = GetParam();
  auto assembly = assemble("t.S", c.source);
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  auto object = write_object(*assembly);
  ASSERT_TRUE(object.has_value()) << object.error();
  auto view = test::read_elf(*object);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->relocations, c.expected);
  // Section 0 of an ELF file is the null section, so index 1 is the first section of the source.
  // The addend must be in the relocation entry alone: for ext+8 the entry holds 8 while the low 20
  // bits of the setzi word stay 0.
  EXPECT_EQ(test::word_at(view->sections[1], c.word_offset) & c.field_mask, 0u);
}

using R = test::ElfRelocation;

// The binding decides which symbol an entry names. A local label is replaced by its section's
// symbol plus its offset: loop is at 4, so loop+4 becomes .text with addend 8, and data+4 becomes
// .data with addend 8. A global or undefined symbol keeps its own name, so f has addend 0 although
// it is defined at offset 4. Its .globl comes last, so this choice has to wait until the whole
// source is read. Addends of branch targets count bytes, not words.
INSTANTIATE_TEST_SUITE_P(
    Operands, RelocationTest,
    ::testing::Values(
        RelocationCase{"SetziExternal", "setzi m1, ext", {R{".text", 0, FIELD20, "ext", 0}}, 0, 0xFFFFF},
        RelocationCase{"SetziPlus", "br m0\nsetzi m1, ext+8", {R{".text", 4, FIELD20, "ext", 8}}, 4, 0xFFFFF},
        RelocationCase{"SetziMinus", "setzi m1, ext - 0x10", {R{".text", 0, FIELD20, "ext", -16}}, 0, 0xFFFFF},
        RelocationCase{"CallExternal", "call m10, ext", {R{".text", 0, WORD19, "ext", 0}}, 0, 0xFFFFF},
        RelocationCase{"BrzExternal", "brz m3, ext+4", {R{".text", 0, WORD19, "ext", 4}}, 0, 0xFFFFF},
        RelocationCase{"Words",
                       ".data\n.word ext, 5, ext-1",
                       {R{".data", 0, ABSOLUTE32, "ext", 0}, R{".data", 8, ABSOLUTE32, "ext", -1}},
                       0,
                       0xFFFFFFFF},
        RelocationCase{"LocalLabelUsesSectionSymbol",
                       "br m0\nloop: br m1\ncall m10, loop+4",
                       {R{".text", 8, WORD19, ".text", 8}},
                       8,
                       0xFFFFF},
        RelocationCase{"TemporaryLabel", "br m0\n.Lx: brz m2, .Lx", {R{".text", 4, WORD19, ".text", 4}}, 4, 0xFFFFF},
        RelocationCase{
            "GlobalDeclaredAfterUse", "call m10, f\nf: br m10\n.globl f", {R{".text", 0, WORD19, "f", 0}}, 0, 0xFFFFF},
        RelocationCase{"LabelInOtherSection",
                       "setzi m1, data+4\n.data\n.word 1\ndata: .word 2",
                       {R{".text", 0, FIELD20, ".data", 8}},
                       0,
                       0xFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssemblerTest, SymbolsAndSections) {
  // Switches between sections to show that each keeps its own position: the final .text continues
  // after the first br, which puts .Lend at offset 4. Sections come out in the order in which the
  // source first fills them.
  auto assembly = assemble("t.S",
                           ".globl start\n"
                           ".type start, @function\n"
                           ".type table, @object\n"
                           "start: br m0\n"
                           ".data\n"
                           ".align 16\n"
                           "table: .word 7\n"
                           ".zero 3\n"
                           ".bss\n"
                           ".zero 8\n"
                           ".section .rodata.x, \"a\"\n"
                           ".word -1\n"
                           ".section .scratch, \"aw\", @nobits\n"
                           ".zero 4\n"
                           ".text\n"
                           ".Lend: br m1\n");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  const auto& s = assembly->sections;
  // The closing .text reopens section 0 instead of adding a sixth section.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].name, ".text");
  EXPECT_EQ(s[0].flags, SECTION_ALLOC | SECTION_EXEC);
  EXPECT_EQ(s[0].size, 8u);
  EXPECT_EQ(s[1].name, ".data");
  EXPECT_EQ(s[1].flags, SECTION_ALLOC | SECTION_WRITE);
  // The .align 16 stands at offset 0, so it needs no padding and shows only in the section's
  // alignment.
  EXPECT_EQ(s[1].alignment, 16u);
  // 4 bytes from .word and 3 from .zero; the end is not rounded up to the alignment.
  EXPECT_EQ(s[1].size, 7u);
  EXPECT_EQ(word(s[1], 0), 7u);
  EXPECT_EQ(s[2].name, ".bss");
  EXPECT_EQ(s[2].type, SectionType::Nobits);
  EXPECT_EQ(s[2].size, 8u);
  // A nobits section counts its size but stores no bytes, so word() would report a failure on it.
  EXPECT_TRUE(s[2].bytes.empty());
  EXPECT_EQ(s[3].flags, SECTION_ALLOC);
  // A negative .word is stored as 32-bit two's complement.
  EXPECT_EQ(word(s[3], 0), 0xFFFFFFFFu);
  EXPECT_EQ(s[4].type, SectionType::Nobits);

  const auto& symbols = assembly->symbols;
  // The .globl and .type lines name start and table ahead of their labels; neither directive may
  // create a second symbol when the label follows.
  ASSERT_EQ(symbols.size(), 3u);
  EXPECT_EQ(symbols[0].name, "start");
  EXPECT_EQ(symbols[0].binding, Binding::Global);
  EXPECT_EQ(symbols[0].type, SymbolType::Function);
  EXPECT_EQ(symbols[1].name, "table");
  EXPECT_EQ(symbols[1].binding, Binding::Local);
  EXPECT_EQ(symbols[1].type, SymbolType::Object);
  // An index into assembly->sections, where .data is 1.
  EXPECT_EQ(symbols[1].section, 1u);
  EXPECT_EQ(symbols[1].value, 0u);
  EXPECT_EQ(symbols[2].name, ".Lend");
  // A label beginning with .L is still listed with its offset, but is marked as kept out of the
  // object's symbol table.
  EXPECT_FALSE(symbols[2].in_symbol_table);
  EXPECT_EQ(symbols[2].value, 4u);
}

TEST(AssemblerTest, AlignPadsWithZeros) {
  auto assembly = assemble("t.S", ".data\n.zero 1\n.align 8\nx: .word 0x11223344");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  // Index 0 is .data here: a source that puts nothing in .text gets no empty .text ahead of it.
  const auto& data = assembly->sections[0];
  // .zero leaves the position at 1 and .align 8 adds 7 bytes, so x starts at 8 and its word ends
  // at 12.
  EXPECT_EQ(data.size, 12u);
  EXPECT_EQ(assembly->symbols[0].value, 8u);
  // Bytes 4 to 7 are padding alone, as the single .zero byte is at offset 0.
  EXPECT_EQ(word(data, 4), 0u);
  EXPECT_EQ(word(data, 8), 0x11223344u);
}

TEST(AssemblerTest, UndefinedReferenceBecomesGlobal) {
  // Nothing declares or defines this name, so its use alone has to create the symbol. The empty
  // section is what marks it as undefined.
  auto assembly = assemble("t.S", "call m10, elsewhere");
  ASSERT_TRUE(assembly.has_value()) << assembly.error();
  ASSERT_EQ(assembly->symbols.size(), 1u);
  EXPECT_EQ(assembly->symbols[0].binding, Binding::Global);
  EXPECT_FALSE(assembly->symbols[0].section.has_value());
}

struct ErrorCase {
  const char* name;
  const char* source;
  const char* message;
};

class AssemblerErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The message is compared whole: the path just as it was passed in, directory included, then the
// line number and the wording. Changing an error text in the assembler therefore means changing
// its case below.
TEST_P(AssemblerErrorTest, NamesFileAndLine) {
  auto assembly = assemble("dir/static_runtime.S", GetParam().source);
  // Must be ASSERT, since calling error() on a result that holds a value is undefined.
  ASSERT_FALSE(assembly.has_value());
  EXPECT_EQ(assembly.error().kind, SdkErrorKind::Source);
  EXPECT_EQ(assembly.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssemblerErrorTest,
    ::testing::Values(
        ErrorCase{"UnknownInstruction", "br m0\nfoo m1", "dir/static_runtime.S:2: unknown instruction 'foo'"},
        ErrorCase{"UppercaseMnemonic", "BR m0", "dir/static_runtime.S:1: unknown instruction 'BR'"},
        ErrorCase{"BadRegister", "\n\nsetzi m16, 1", "dir/static_runtime.S:3: bad register 'm16' (expected m0..m15)"},
        ErrorCase{"BadSecondRegister", "ld32 m1, x2, m3, 0",
                  "dir/static_runtime.S:1: bad register 'x2' (expected m0..m15)"},
        ErrorCase{"SetziTooBig", "setzi m1, 0x100000",
                  "dir/static_runtime.S:1: setzi immediate 1048576 is out of range 0..1048575"},
        ErrorCase{"SetziNegative", "setzi m1, -1",
                  "dir/static_runtime.S:1: setzi immediate -1 is out of range 0..1048575"},
        ErrorCase{"AddTooBig", "add m1, m2, 32768",
                  "dir/static_runtime.S:1: add immediate 32768 is out of range -32768..32767"},
        ErrorCase{"AddTooSmall", "add m1, m2, -32769",
                  "dir/static_runtime.S:1: add immediate -32769 is out of range -32768..32767"},
        ErrorCase{"ShlTooBig", "shl m1, m2, 4096",
                  "dir/static_runtime.S:1: shl shift count 4096 is out of range 0..4095"},
        ErrorCase{"Ld32Offset", "ld32 m1, m2, m3, 4096",
                  "dir/static_runtime.S:1: ld32 word offset 4096 is out of range 0..4095"},
        ErrorCase{"St32Offset", "st32 m1, m2, m3, -1",
                  "dir/static_runtime.S:1: st32 word offset -1 is out of range 0..4095"},
        ErrorCase{"PutSpecial", "put 256, m1",
                  "dir/static_runtime.S:1: put special register 256 is out of range 0..255"},
        ErrorCase{"BrzUnaligned", "brz m1, 6", "dir/static_runtime.S:1: brz target 0x6 is not a multiple of 4"},
        ErrorCase{"CallTooFar", "call m1, 0x200000",
                  "dir/static_runtime.S:1: call target 2097152 is out of range 0..0x1ffffc"},
        ErrorCase{"SymbolWhereNumberNeeded", "add m1, m1, x",
                  "dir/static_runtime.S:1: add immediate must be a number, got 'x'"},
        ErrorCase{"RegisterAsImmediate", "setzi m1, m2",
                  "dir/static_runtime.S:1: setzi immediate must be a number or symbol, got "
                  "register 'm2'"},
        ErrorCase{"BadExpression", "setzi m1, x+", "dir/static_runtime.S:1: bad setzi immediate 'x+'"},
        ErrorCase{"OperandCount", "setzi m1", "dir/static_runtime.S:1: 'setzi' expects 2 operands (mR, IMM), got 1"},
        ErrorCase{"UnknownDirective", "br m0\n.frob 3", "dir/static_runtime.S:2: unknown directive '.frob'"},
        ErrorCase{"DuplicateLabel", "a: br m0\n\na: br m1",
                  "dir/static_runtime.S:3: duplicate label 'a' (first defined at line 1)"},
        ErrorCase{"RegisterLabel", "m1: br m0",
                  "dir/static_runtime.S:1: register name 'm1' cannot be used as a symbol"},
        ErrorCase{"AlignNotPowerOfTwo", ".align 3",
                  "dir/static_runtime.S:1: alignment 3 is not a power of two from 1 to 65536"},
        ErrorCase{"WordInNobits", ".bss\n.word 1",
                  "dir/static_runtime.S:2: '.word' in section '.bss', which has no contents"},
        ErrorCase{"WordTooBig", ".word 0x100000000",
                  "dir/static_runtime.S:1: '.word' value 4294967296 does not fit 32 bits"},
        ErrorCase{"NegativeZero", ".zero -1", "dir/static_runtime.S:1: '.zero' size -1 is negative"},
        ErrorCase{"HugeZero", ".zero 0x1000001", "dir/static_runtime.S:1: section '.text' grows beyond 16777216 bytes"},
        ErrorCase{"MisalignedInstruction", ".zero 2\nbr m0",
                  "dir/static_runtime.S:2: instruction 'br' at offset 0x2 of '.text' is not word "
                  "aligned"},
        ErrorCase{"GlobalAndLocal", ".globl x\n.local x",
                  "dir/static_runtime.S:2: symbol 'x' declared both global and local"},
        ErrorCase{"LocalNeverDefined", "br m0\n.local y", "dir/static_runtime.S:2: local symbol 'y' is never defined"},
        ErrorCase{"UnknownFlag", ".section .x, \"aq\"", "dir/static_runtime.S:1: unknown section flag 'q'"},
        ErrorCase{"ReservedSection", ".section .symtab", "dir/static_runtime.S:1: section name '.symtab' is reserved"},
        ErrorCase{"ReopenedDifferently", ".section .x, \"a\"\n.section .x, \"ax\"",
                  "dir/static_runtime.S:2: section '.x' reopened with different flags or type"},
        ErrorCase{"UnknownType", ".type f, @thing", "dir/static_runtime.S:1: unknown symbol type '@thing'"},
        ErrorCase{"AddendOverflow", "br m0\nx: br m0\nsetzi m1, x+0x7ffffffc",
                  "dir/static_runtime.S:3: addend 2147483648 of 'x' does not fit 32 bits"},
        ErrorCase{"UnterminatedString", ".section .x, \"a", "dir/static_runtime.S:1: unterminated string"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeq::sdk
