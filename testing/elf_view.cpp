// Reading objects back for tests, through the same reader the linker uses.
#include "testing/elf_view.hpp"

#include <gtest/gtest.h>

#include "linker/object.hpp"
#include "sdk/compiler.hpp"
#include "support/bytes.hpp"
#include "testing/files.hpp"

namespace zeq::test {

// Builds the view in dependency order: sections first, then symbols, which take their section's
// name, then relocations, which look up both by index. Whatever the reader rejects is recorded as
// a test failure and gives nullopt, so callers need only check the result.
std::optional<ElfView> read_elf(std::span<const std::uint8_t> object) {
  auto parsed = linker::parse_object(object);
  if (!parsed) {
    ADD_FAILURE() << "the linker's reader rejects the object: " << parsed.error().message;
    return std::nullopt;
  }
  ElfView view;
  // Bytes 16 and 18 of the ELF header hold e_type and e_machine.
  view.type = load_le<std::uint16_t>(object.data() + 16);
  view.machine = load_le<std::uint16_t>(object.data() + 18);
  const linker::StringTable names = linker::section_names(*parsed);
  for (std::size_t i = 0; i < parsed->section_count; ++i) {
    const linker::SectionHeader header = linker::header_at(*parsed, i);
    ElfSection section;
    const auto name = linker::section_name(*parsed, names, i);
    // A name that cannot be read shows as "?" and does not fail the whole view.
    section.name = name ? std::string(*name) : "?";
    section.type = header.type;
    section.flags = static_cast<std::uint32_t>(header.flags);
    section.size = static_cast<std::uint32_t>(header.size);
    section.alignment = static_cast<std::uint32_t>(header.addralign);
    section.link = header.link;
    section.info = header.info;
    // Section 0 is the null entry and a NOBITS section has no bytes in the file; both keep `bytes`
    // empty, whatever their size says.
    if (i != 0 && header.type != linker::SECTION_NOBITS) {
      const auto data = linker::section_data(*parsed, i);
      if (!data) {
        ADD_FAILURE() << "the linker's reader cannot read section " << i << ": " << data.error().message;
        return std::nullopt;
      }
      section.bytes.assign(data->bytes().begin(), data->bytes().end());
    }
    view.sections.push_back(std::move(section));
  }
  const auto symbols = linker::read_symbol_table(*parsed);
  if (!symbols) {
    ADD_FAILURE() << "the linker's reader cannot read the symbol table: " << symbols.error().message;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < symbols->count; ++i) {
    const auto sym = linker::read_symbol(*symbols, i);
    // A failed symbol read passes its error on into `name`, so the one check below covers both
    // steps and `sym` may be dereferenced after it.
    const auto name = sym ? linker::symbol_name(*symbols, i, *sym) : std::unexpected(sym.error());
    if (!name) {
      ADD_FAILURE() << "the linker's reader cannot read symbol " << i << ": " << name.error().message;
      return std::nullopt;
    }
    ElfSymbol symbol;
    symbol.name = std::string(*name);
    symbol.binding = sym->binding;
    symbol.type = sym->type;
    symbol.value = static_cast<std::uint32_t>(sym->value);
    // An absolute symbol belongs to no section and gets a marker instead. A symbol for which
    // symbol_section() gives no index keeps an empty section name.
    if (sym->shndx == linker::INDEX_ABSOLUTE)
      symbol.section = "*ABS*";
    else if (const auto section = linker::symbol_section(*sym))
      symbol.section = view.sections.at(*section).name;
    // Section symbols take their section's name, so that relocations against them, resolved below,
    // show which section they mean.
    if (symbol.type == linker::SYMBOL_SECTION) symbol.name = symbol.section;
    view.symbols.push_back(std::move(symbol));
  }
  // RELA tables only, entry by entry, as the SDK writes them.
  for (const ElfSection& table : view.sections) {
    if (table.type != linker::SECTION_RELA) continue;
    // An Elf32_Rela entry is 12 bytes: offset, info and signed addend, four bytes each.
    for (std::size_t at = 0; at + 12 <= table.bytes.size(); at += 12) {
      // The low byte is the type and the rest is the symbol index: 0x00000501 is type 1 against
      // symbol 5.
      const std::uint32_t info = load_le32(table.bytes.data() + at + 4);
      ElfRelocation relocation;
      // A relocation table's `info` is the index of the section it patches.
      relocation.section = table.info < view.sections.size() ? view.sections[table.info].name : "?";
      relocation.offset = load_le32(table.bytes.data() + at);
      relocation.type = info & 0xff;
      relocation.symbol = (info >> 8) < view.symbols.size() ? view.symbols[info >> 8].name : "?";
      relocation.addend = static_cast<std::int32_t>(load_le32(table.bytes.data() + at + 8));
      view.relocations.push_back(std::move(relocation));
    }
  }
  return view;
}

// Inserts `gap` zero bytes in front of the section header table and corrects the file offsets that
// shift. Returns an empty vector, with a test failure recorded, when there is no table to move.
std::vector<std::uint8_t> with_header_table_moved(std::span<const std::uint8_t> object, std::size_t gap) {
  if (object.size() < 52) {
    ADD_FAILURE() << "not an ELF32 object: " << object.size() << " bytes";
    return {};
  }
  // In the 52-byte ELF32 header, e_shoff is at byte 32 and e_shnum at byte 48; each section header
  // takes 40 bytes.
  const std::uint32_t table = load_le32(object.data() + 32);
  std::size_t count = load_le<std::uint16_t>(object.data() + 48);
  // The table's start is checked before the subtraction, which would otherwise wrap around.
  if (table == 0 || table > object.size() || count * 40 > object.size() - table) {
    ADD_FAILURE() << "no section header table to move";
    return {};
  }
  std::vector<std::uint8_t> moved(object.begin(), object.begin() + table);
  moved.insert(moved.end(), gap, 0);
  moved.insert(moved.end(), object.begin() + table, object.end());
  store_le32(moved.data() + 32, static_cast<std::uint32_t>(table + gap));
  for (std::size_t i = 0; i < count; ++i) {
    // sh_offset is at byte 16 of a section header. Only contents at or behind the old table moved:
    // with the table at 0x200 and a gap of 16, an offset of 0x300 becomes 0x310 and 0x40 stays.
    std::uint8_t* offset = moved.data() + table + gap + i * 40 + 16;
    if (const std::uint32_t at = load_le32(offset); at >= table)
      store_le32(offset, static_cast<std::uint32_t>(at + gap));
  }
  return moved;
}

std::uint32_t word_at(const ElfSection& section, std::uint32_t offset) {
  // Compared by subtraction, since offset + 4 could wrap. With 8 bytes, offset 4 is the last one
  // accepted.
  if (offset > section.bytes.size() || section.bytes.size() - offset < 4) {
    ADD_FAILURE() << "no word at offset " << offset << " of " << section.name;
    return 0;
  }
  return load_le32(section.bytes.data() + offset);
}

std::optional<AssembledRuntime> assemble_runtime() {
  const std::string text = runtime_source();
  if (text.empty()) {
    ADD_FAILURE() << "device/static_runtime.S is missing or empty";
    return std::nullopt;
  }
  auto container = sdk::compile("static_runtime.S", text);
  if (!container) {
    ADD_FAILURE() << container.error().message;
    return std::nullopt;
  }
  auto view = read_elf(container->object);
  if (!view) return std::nullopt;
  // The view holds its own copies of names and bytes, so the object can be moved out after it was
  // read.
  return AssembledRuntime{std::move(container->object), std::move(*view)};
}

}  // namespace zeq::test
