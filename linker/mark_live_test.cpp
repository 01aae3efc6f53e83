// Reachability over parsed objects made by yaml2obj.
#include "linker/mark_live.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/printers.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::linker {
namespace {

using zeq::test::elf32_header;
using zeq::test::yaml_object;

// The link from object 0 to object 1 goes by name: `helper` has no section in object 0, so its
// target comes from the definitions table. The link to .data does not, because a local symbol
// never enters that table and resolves through its own section instead.
TEST(Reachability, FollowsRelocationsAcrossObjects) {
  // Object 0: .text (section 1) holds `start` and refers to `helper`, which
  // it leaves undefined. Object 1: .h (1) defines `helper` and refers to
  // .data (3) through its section symbol; .unused (2) is reached by nothing.
  const std::vector<std::string> objects = {
      elf32_header() + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "00"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: helper
        Type: 0
Symbols:
  - Name: start
    Type: STT_FUNC
    Binding: STB_GLOBAL
    Section: .text
  - Name: helper
    Type: STT_FUNC
    Binding: STB_GLOBAL
)",
      elf32_header() + R"(Sections:
  - Name: .h
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "11"
  - Name: .unused
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "22"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "33"
  - Name: .rela.h
    Type: SHT_RELA
    Info: .h
    Relocations:
      - Offset: 0
        Symbol: .data
        Type: 0
Symbols:
  - Name: .data
    Type: STT_SECTION
    Binding: STB_LOCAL
    Section: .data
  - Name: helper
    Type: STT_FUNC
    Binding: STB_GLOBAL
    Section: .h
  - Name: unused
    Type: STT_FUNC
    Binding: STB_GLOBAL
    Section: .unused
)",
  };
  // Filled completely before parsing starts and kept until the test ends, so anything that refers
  // into these bytes stays valid during the walk.
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const auto& yaml : objects) buffers.push_back(yaml_object(yaml));
  std::vector<Object> parsed;
  for (const auto& buffer : buffers) {
    auto object = parse_object(buffer);
    ASSERT_TRUE(object.has_value()) << object.error();
    parsed.push_back(std::move(*object));
  }
  // Must stay parallel to `parsed`: the walk uses one object index for both, and that index
  // becomes `SectionKey::object`.
  std::vector<SymbolTable> tables;
  for (const Object& object : parsed) {
    auto table = read_symbol_table(object);
    ASSERT_TRUE(table.has_value()) << table.error();
    tables.push_back(std::move(*table));
  }
  const std::vector<std::string> roots = {"start"};
  auto live = reachable_sections(parsed, tables, roots);
  ASSERT_TRUE(live.has_value()) << live.error();
  const SectionSet* retained = &live->retained;
  // Scanning by ascending object and section makes the expected list independent of the order in
  // which the walk retained the sections.
  std::vector<SectionKey> members;
  for (std::size_t object = 0; object < parsed.size(); ++object)
    for (std::size_t section = 0; section < parsed[object].section_count; ++section)
      if (retained->contains({object, section})) members.push_back({object, section});
  // `start` gives {0, 1}, its entry for `helper` gives {1, 1}, and the entry there for .data gives
  // {1, 3}. Nothing pushes {1, 2}, although `unused` is a global definition: being in the table
  // does not make a section live.
  EXPECT_EQ(members, (std::vector<SectionKey>{{0, 1}, {1, 1}, {1, 3}}));
  // The count is kept apart from the flags, so it is checked separately; retaining a section twice
  // would raise it above 3.
  EXPECT_EQ(retained->size(), 3u);
}

}  // namespace
}  // namespace zeq::linker
