// Reads an object through libelf's memory interface and renders the JSON
// metadata. Every string goes through one escaping routine.
#include "sdk/metadata.hpp"

#include <gelf.h>
#include <libelf.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "device/zeq21.hpp"

namespace zeq::sdk {
namespace {

std::unexpected<SdkError> elf_failure(std::string_view what) {
  return sdk_error(SdkErrorKind::Object, fmt::format("{}: {}", what, elf_errmsg(-1)));
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string section_type(GElf_Word type) {
  switch (type) {
    case SHT_PROGBITS:
      return "progbits";
    case SHT_NOBITS:
      return "nobits";
    case SHT_SYMTAB:
      return "symtab";
    case SHT_STRTAB:
      return "strtab";
    case SHT_RELA:
      return "rela";
    case SHT_REL:
      return "rel";
    default:
      return fmt::format("0x{:x}", type);
  }
}

std::string section_flags(GElf_Xword flags) {
  std::string out;
  if (flags & SHF_ALLOC) out += 'a';
  if (flags & SHF_WRITE) out += 'w';
  if (flags & SHF_EXECINSTR) out += 'x';
  return out;
}

std::string binding_name(unsigned binding) {
  switch (binding) {
    case STB_LOCAL:
      return "local";
    case STB_GLOBAL:
      return "global";
    case STB_WEAK:
      return "weak";
    default:
      return fmt::format("{}", binding);
  }
}

std::string type_name(unsigned type) {
  switch (type) {
    case STT_NOTYPE:
      return "notype";
    case STT_OBJECT:
      return "object";
    case STT_FUNC:
      return "function";
    case STT_SECTION:
      return "section";
    case STT_FILE:
      return "file";
    default:
      return fmt::format("{}", type);
  }
}

struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};

}  // namespace

SdkResult<std::string> describe_object(std::span<const std::uint8_t> object) {
  if (elf_version(EV_CURRENT) == EV_NONE) return elf_failure("libelf initialisation failed");
  // libelf only reads through this pointer (ELF_C_READ_MMAP is not used).
  ElfHandle handle;
  handle.elf = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(object.data())),
                          object.size());
  if (handle.elf == nullptr) return elf_failure("cannot read object");
  Elf* elf = handle.elf;
  if (elf_kind(elf) != ELF_K_ELF) {
    return sdk_error(SdkErrorKind::Object, "object is not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return elf_failure("cannot read ELF header");
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return elf_failure("cannot find section names");

  struct SectionRow {
    std::size_t index;
    std::string name;
    GElf_Shdr header;
  };
  std::vector<SectionRow> sections;
  std::map<std::size_t, std::size_t> relocation_counts;  // patched section -> entries
  std::size_t total = 0;
  Elf_Scn* symtab = nullptr;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return elf_failure("cannot read section header");
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (name == nullptr) return elf_failure("cannot read section name");
    sections.push_back({elf_ndxscn(scn), name, shdr});
    if ((shdr.sh_type == SHT_RELA || shdr.sh_type == SHT_REL) && shdr.sh_entsize != 0) {
      const auto entries = shdr.sh_size / shdr.sh_entsize;
      relocation_counts[shdr.sh_info] += entries;
      total += entries;
    }
    if (shdr.sh_type == SHT_SYMTAB) symtab = scn;
  }

  std::string out = "{\n";
  out += fmt::format("  \"target\": {},\n", quoted(zeq21::TARGET_NAME));
  out += fmt::format("  \"machine\": {},\n", ehdr.e_machine);
  out += "  \"sections\": [";
  const char* separator = "\n";
  for (const auto& row : sections) {
    const auto found = relocation_counts.find(row.index);
    out += separator;
    out += fmt::format(
        "    {{\"index\": {}, \"name\": {}, \"type\": {}, \"flags\": {}, \"size\": {}, "
        "\"align\": {}, \"relocations\": {}}}",
        row.index, quoted(row.name), quoted(section_type(row.header.sh_type)),
        quoted(section_flags(row.header.sh_flags)), row.header.sh_size, row.header.sh_addralign,
        found == relocation_counts.end() ? 0 : found->second);
    separator = ",\n";
  }
  out += sections.empty() ? "],\n" : "\n  ],\n";

  out += "  \"symbols\": [";
  separator = "\n";
  bool any_symbol = false;
  if (symtab != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(symtab, &shdr) == nullptr) return elf_failure("cannot read symbol table");
    Elf_Data* data = elf_getdata(symtab, nullptr);
    if (data == nullptr) return elf_failure("cannot read symbol table");
    const auto count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        return elf_failure("cannot read symbol");
      }
      const auto type = GELF_ST_TYPE(sym.st_info);
      if (type == STT_SECTION) continue;
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name == nullptr) return elf_failure("cannot read symbol name");
      std::string section = "null";
      if (sym.st_shndx == SHN_ABS) {
        section = quoted("*ABS*");
      } else if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
        std::string section_name = "?";
        for (const auto& row : sections) {
          if (row.index == sym.st_shndx) section_name = row.name;
        }
        section = quoted(section_name);
      }
      out += separator;
      out += fmt::format(
          "    {{\"name\": {}, \"binding\": {}, \"type\": {}, \"section\": {}, \"value\": {}}}",
          quoted(name), quoted(binding_name(GELF_ST_BIND(sym.st_info))), quoted(type_name(type)),
          section, sym.st_value);
      separator = ",\n";
      any_symbol = true;
    }
  }
  out += any_symbol ? "\n  ],\n" : "],\n";
  out += fmt::format("  \"relocations\": {}\n}}\n", total);
  return out;
}

}  // namespace zeq::sdk
