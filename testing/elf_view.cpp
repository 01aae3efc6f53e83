#include "testing/elf_view.hpp"

#include <gelf.h>
#include <libelf.h>

#include <gtest/gtest.h>

#include "sdk/compiler.hpp"
#include "support/bytes.hpp"
#include "testing/files.hpp"

namespace zeq::test {

std::optional<ElfView> read_elf(std::span<const std::uint8_t> object) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    ADD_FAILURE() << "libelf: " << elf_errmsg(-1);
    return std::nullopt;
  }
  std::vector<std::uint8_t> copy(object.begin(), object.end());
  Elf* elf = elf_memory(reinterpret_cast<char*>(copy.data()), copy.size());
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    ADD_FAILURE() << "not an ELF object: " << elf_errmsg(-1);
    if (elf != nullptr) elf_end(elf);
    return std::nullopt;
  }
  ElfView view;
  bool ok = true;
  GElf_Ehdr ehdr;
  std::size_t shstrndx = 0;
  if (gelf_getehdr(elf, &ehdr) == nullptr || elf_getshdrstrndx(elf, &shstrndx) != 0) {
    ok = false;
  } else {
    view.machine = ehdr.e_machine;
    view.type = ehdr.e_type;
  }
  std::vector<Elf_Scn*> scns;
  view.sections.emplace_back();
  scns.push_back(nullptr);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); ok && scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      ok = false;
      break;
    }
    ElfSection section;
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    section.name = name != nullptr ? name : "?";
    section.type = shdr.sh_type;
    section.flags = static_cast<std::uint32_t>(shdr.sh_flags);
    section.size = static_cast<std::uint32_t>(shdr.sh_size);
    section.alignment = static_cast<std::uint32_t>(shdr.sh_addralign);
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    if (shdr.sh_type != SHT_NOBITS) {
      if (Elf_Data* data = elf_rawdata(scn, nullptr); data != nullptr && data->d_buf != nullptr) {
        const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
        section.bytes.assign(p, p + data->d_size);
      }
    }
    view.sections.push_back(std::move(section));
    scns.push_back(scn);
  }
  // Symbols.
  std::size_t symtab = 0;
  for (std::size_t i = 1; i < view.sections.size(); ++i) {
    if (view.sections[i].type == SHT_SYMTAB) symtab = i;
  }
  if (ok && symtab != 0) {
    Elf_Data* data = elf_getdata(scns[symtab], nullptr);
    const auto count = view.sections[symtab].size / sizeof(Elf32_Sym);
    for (std::size_t i = 0; data != nullptr && i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        ok = false;
        break;
      }
      ElfSymbol symbol;
      const char* name = elf_strptr(elf, view.sections[symtab].link, sym.st_name);
      symbol.name = name != nullptr ? name : "?";
      symbol.binding = GELF_ST_BIND(sym.st_info);
      symbol.type = GELF_ST_TYPE(sym.st_info);
      symbol.value = static_cast<std::uint32_t>(sym.st_value);
      if (sym.st_shndx == SHN_ABS) {
        symbol.section = "*ABS*";
      } else if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < view.sections.size()) {
        symbol.section = view.sections[sym.st_shndx].name;
      }
      if (symbol.type == STT_SECTION) symbol.name = symbol.section;
      view.symbols.push_back(std::move(symbol));
    }
  }
  // Relocations.
  for (std::size_t i = 1; ok && i < view.sections.size(); ++i) {
    if (view.sections[i].type != SHT_RELA) continue;
    Elf_Data* data = elf_getdata(scns[i], nullptr);
    const auto count = view.sections[i].size / sizeof(Elf32_Rela);
    for (std::size_t k = 0; data != nullptr && k < count; ++k) {
      GElf_Rela rela;
      if (gelf_getrela(data, static_cast<int>(k), &rela) == nullptr) {
        ok = false;
        break;
      }
      ElfRelocation relocation;
      const auto target = view.sections[i].info;
      relocation.section = target < view.sections.size() ? view.sections[target].name : "?";
      relocation.offset = static_cast<std::uint32_t>(rela.r_offset);
      relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info));
      const auto sym = GELF_R_SYM(rela.r_info);
      relocation.symbol = sym < view.symbols.size() ? view.symbols[sym].name : "?";
      relocation.addend = static_cast<std::int32_t>(rela.r_addend);
      view.relocations.push_back(std::move(relocation));
    }
  }
  elf_end(elf);
  if (!ok) {
    ADD_FAILURE() << "libelf could not read the object: " << elf_errmsg(-1);
    return std::nullopt;
  }
  return view;
}

std::uint32_t word_at(const ElfSection& section, std::uint32_t offset) {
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
  return AssembledRuntime{std::move(container->object), std::move(*view)};
}

}  // namespace zeq::test
