// Tests of the object writer: the ELF header, the section table, the symbol
// table order and the links between relocation sections and their targets,
// all read back with libelf.
#include "sdk/object_file.hpp"

#include <elf.h>

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/printers.hpp"

namespace zeq::sdk {
namespace {

// Instructions take 4 bytes, so start is at 0 and helper at 8. The second .text continues where
// the first stopped, which puts later at 16 and makes the section 20 bytes long. Only .bss has no
// relocations.
const char* const SOURCE =
    ".globl start, later\n"
    ".type start, @function\n"
    "start: setzi m1, table\n"
    "       call m10, helper\n"
    "helper: br m10\n"
    "       call m9, outside\n"
    ".data\n"
    "table: .word start, later\n"
    ".bss\n"
    ".zero 16\n"
    ".text\n"
    "later: br m0\n";

class ObjectFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on both members
  // being filled. The path has directories in it to show that the file symbol keeps only the base
  // name.
  void SetUp() override {
    auto assembly = assemble("some/dir/k.S", SOURCE);
    ASSERT_TRUE(assembly.has_value()) << assembly.error();
    auto object = write_object(*assembly);
    ASSERT_TRUE(object.has_value()) << object.error();
    bytes = std::move(*object);
    auto read = test::read_elf(bytes);
    ASSERT_TRUE(read.has_value());
    view = std::move(*read);
  }

  // The raw file is kept beside the parsed view so that the header test can check single bytes
  // itself.
  std::vector<std::uint8_t> bytes;
  test::ElfView view;
};

TEST_F(ObjectFileTest, HeaderIsLittleEndianElf32ForTheTileProcessor) {
  // Twenty bytes reach just past e_machine, the last field that is read directly below.
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes[0], 0x7F);
  EXPECT_EQ(bytes[1], 'E');
  EXPECT_EQ(bytes[2], 'L');
  EXPECT_EQ(bytes[3], 'F');
  EXPECT_EQ(bytes[4], 1);  // 32-bit
  EXPECT_EQ(bytes[5], 1);  // little-endian
  // e_machine follows the 16 identification bytes and the 2 bytes of e_type, hence offset 18.
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 18), zeq21::ELF_MACHINE);
  EXPECT_EQ(view.machine, zeq21::ELF_MACHINE);
  EXPECT_EQ(view.type, static_cast<unsigned>(ET_REL));
}

// The null section counts, so the assembled sections are 1 to 3. .bss gets no relocation table,
// which leaves 4 and 5 for .text and .data and puts .symtab at 6.
TEST_F(ObjectFileTest, SectionTable) {
  std::vector<std::string> names;
  for (const auto& s : view.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".data", ".bss", ".rela.text", ".rela.data", ".symtab",
                                             ".strtab", ".shstrtab"}));
  EXPECT_EQ(view.sections[1].type, static_cast<std::uint32_t>(SHT_PROGBITS));
  EXPECT_EQ(view.sections[1].flags, static_cast<std::uint32_t>(SHF_ALLOC | SHF_EXECINSTR));
  EXPECT_EQ(view.sections[1].size, 20u);
  EXPECT_EQ(view.sections[1].alignment, 4u);
  EXPECT_EQ(view.sections[2].flags, static_cast<std::uint32_t>(SHF_ALLOC | SHF_WRITE));
  EXPECT_EQ(view.sections[3].type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(view.sections[3].size, 16u);
  for (std::size_t rela : {4u, 5u}) {
    EXPECT_EQ(view.sections[rela].type, static_cast<std::uint32_t>(SHT_RELA));
    EXPECT_EQ(view.sections[rela].link, 6u) << "sh_link names .symtab";
    EXPECT_EQ(view.sections[rela].flags, static_cast<std::uint32_t>(SHF_INFO_LINK));
  }
  EXPECT_EQ(view.sections[4].info, 1u) << ".rela.text patches .text";
  EXPECT_EQ(view.sections[5].info, 2u) << ".rela.data patches .data";
  EXPECT_EQ(view.sections[6].link, 7u) << ".symtab names come from .strtab";
}

TEST_F(ObjectFileTest, LocalSymbolsComeFirst) {
  const auto& symtab = view.sections[6];
  // Ten entries: the null and file symbols, three section symbols, two locals and three globals.
  // The first global is therefore at 1 + 1 + 3 + 2 = 7.
  ASSERT_EQ(view.symbols.size(), 10u);
  EXPECT_EQ(symtab.info, 7u) << "index of the first global";
  for (std::size_t i = 1; i < view.symbols.size(); ++i) {
    EXPECT_EQ(view.symbols[i].binding,
              i < symtab.info ? static_cast<unsigned>(STB_LOCAL) : static_cast<unsigned>(STB_GLOBAL))
        << view.symbols[i].name;
  }
  EXPECT_EQ(view.symbols[1].name, "k.S");
  EXPECT_EQ(view.symbols[1].type, static_cast<unsigned>(STT_FILE));
  EXPECT_EQ(view.symbols[2].type, static_cast<unsigned>(STT_SECTION));
  // The writer leaves section symbols without a name in .strtab, so the view supplies the name of
  // the section that the symbol stands for.
  EXPECT_EQ(view.symbols[2].name, ".text");
  EXPECT_EQ(view.symbols[4].name, ".bss");
  EXPECT_EQ(view.symbols[5].name, "table");  // locals in order of first appearance
  EXPECT_EQ(view.symbols[5].section, ".data");
  EXPECT_EQ(view.symbols[6].name, "helper");
  EXPECT_EQ(view.symbols[6].value, 8u);
  // The globals follow their first mention in the source: start and later come from the .globl
  // line, although later is defined last, and outside comes from its call.
  EXPECT_EQ(view.symbols[7].name, "start");
  EXPECT_EQ(view.symbols[7].type, static_cast<unsigned>(STT_FUNC));
  EXPECT_EQ(view.symbols[8].name, "later");
  EXPECT_EQ(view.symbols[8].section, ".text");
  EXPECT_EQ(view.symbols[8].value, 16u);
  EXPECT_EQ(view.symbols[9].name, "outside");
  EXPECT_EQ(view.symbols[9].section, "") << "undefined";
}

// A local target is expressed as its section plus an offset: helper becomes .text with addend 8,
// and table becomes .data with addend 0. Globals keep their own symbol with addend 0, even later,
// which is defined in this object at 16.
TEST_F(ObjectFileTest, Relocations) {
  using R = test::ElfRelocation;
  using zeq21::RelocationType;
  const auto field20 = zeq21::number(RelocationType::Field20);
  const auto word19 = zeq21::number(RelocationType::WordField19);
  const auto absolute32 = zeq21::number(RelocationType::Absolute32);
  EXPECT_EQ(view.relocations, (std::vector<R>{
                                  R{".text", 0, field20, ".data", 0},
                                  R{".text", 4, word19, ".text", 8},
                                  R{".text", 12, word19, "outside", 0},
                                  R{".data", 0, absolute32, "start", 0},
                                  R{".data", 4, absolute32, "later", 0},
                              }));
  // The low 20 bits of both words are zero: helper's offset 8 travels in the relocation's addend
  // and does not show in the instruction.
  EXPECT_EQ(test::word_at(view.sections[1], 0), 0x19100000u);
  EXPECT_EQ(test::word_at(view.sections[1], 4), 0x18A00000u);
}

// A source with only a comment has no sections, so the loops over sections add nothing and the
// computed indices start right after the null section.
TEST(ObjectFileEmptyTest, EmptySourceGivesAValidObject) {
  auto assembly = assemble("e.S", "# nothing\n");
  ASSERT_TRUE(assembly.has_value());
  auto object = write_object(*assembly);
  ASSERT_TRUE(object.has_value()) << object.error();
  auto view = test::read_elf(*object);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->machine, zeq21::ELF_MACHINE);
  // The null section, .symtab, .strtab and .shstrtab, which are written even when there is nothing
  // to describe.
  EXPECT_EQ(view->sections.size(), 4u);
}

}  // namespace
}  // namespace zeq::sdk
