// Reads an object through libelf's memory interface and renders the JSON
// metadata: the document is built with nlohmann::json, which escapes every
// string and spells every number, and laid out here in the file's fixed
// form (one section or symbol per line).
#include "sdk/metadata.hpp"

#include <gelf.h>
#include <libelf.h>

#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device/zeq21.hpp"

namespace zeq::sdk {
namespace {

// Must run straight after the libelf call that failed: elf_errmsg(-1) gives the text of the most
// recent error, which a later libelf call may replace.
std::unexpected<SdkError> elf_failure(std::string_view what) {
  return sdk_error(SdkErrorKind::Object, fmt::format("{}: {}", what, elf_errmsg(-1)));
}

using Json = nlohmann::ordered_json;

// One value in JSON's own spelling. Names come from the object, which may hold
// any bytes: a byte sequence that is not UTF-8 is written as U+FFFD, so the
// document is always valid JSON.
std::string spelled(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// An object on one line: {"key": value, "key": value}.
std::string inline_object(const Json& object) {
  std::string out = "{";
  // Empty before the first member and ", " after it, so there is no leading or trailing comma, and
  // an object without members comes out as "{}".
  const char* separator = "";
  for (const auto& [key, value] : object.items()) {
    out += separator;
    out += spelled(key) + ": " + spelled(value);
    separator = ", ";
  }
  return out + "}";
}

// The layout of the metadata file: one member of the top object per line, an
// array with one element per line, or [] when it is empty.
std::string layout(const Json& document) {
  std::string out = "{\n";
  // Counts the members still to be closed. With five members, the first four lines end in a comma
  // and the fifth does not.
  std::size_t left = document.size();
  for (const auto& [key, value] : document.items()) {
    out += "  " + spelled(key) + ": ";
    // Elements go through inline_object, so an array in the document must hold objects. An empty
    // array takes the other branch, where dump spells it "[]".
    if (value.is_array() && !value.empty()) {
      out += "[\n";
      for (std::size_t i = 0; i < value.size(); ++i)
        out += "    " + inline_object(value[i]) + (i + 1 < value.size() ? ",\n" : "\n");
      out += "  ]";
    } else {
      out += spelled(value);
    }
    out += --left > 0 ? ",\n" : "\n";
  }
  return out + "}\n";
}

// A type without a name here is kept as its number in hex rather than refused, so an SHT_NOTE
// section (type 7) reads "0x7".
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

// The letters come in the fixed order a, w, x, whatever the value: SHF_ALLOC | SHF_EXECINSTR gives
// "ax". Other bits are dropped, so a relocation table that carries only SHF_INFO_LINK shows "".
std::string section_flags(GElf_Xword flags) {
  std::string out;
  if (flags & SHF_ALLOC) out += 'a';
  if (flags & SHF_WRITE) out += 'w';
  if (flags & SHF_EXECINSTR) out += 'x';
  return out;
}

// Takes the value already extracted with GELF_ST_BIND, not the whole st_info byte. Bindings
// without a name here appear in decimal.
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

// Takes the value from GELF_ST_TYPE. Types without a name here appear in decimal, so STT_COMMON
// reads "5".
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

// Ends the libelf descriptor on every return path of describe_object. Strings from elf_strptr
// belong to the descriptor, so they must be copied before it goes. A copy of this struct would end
// the same descriptor again.
struct ElfHandle {
  Elf* elf = nullptr;
  ~ElfHandle() {
    if (elf != nullptr) elf_end(elf);
  }
};

}  // namespace

SdkResult<std::string> describe_object(std::span<const std::uint8_t> object) {
  // libelf requires this version handshake before its other calls; without it elf_memory fails.
  if (elf_version(EV_CURRENT) == EV_NONE) return elf_failure("libelf initialisation failed");
  // libelf only reads through this pointer (ELF_C_READ_MMAP is not used).
  ElfHandle handle;
  // The descriptor works on the caller's bytes in place, so they must stay alive and unchanged
  // until the handle ends at return.
  handle.elf = elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(object.data())), object.size());
  if (handle.elf == nullptr) return elf_failure("cannot read object");
  Elf* elf = handle.elf;
  // A descriptor can exist for bytes that are no ELF object, so the kind is checked before any
  // header is read. Archives, which libelf also opens, are refused here too.
  if (elf_kind(elf) != ELF_K_ELF) {
    return sdk_error(SdkErrorKind::Object, "object is not an ELF file");
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return elf_failure("cannot read ELF header");
  // Asked of libelf instead of read from e_shstrndx, because an object with very many sections
  // stores the real index elsewhere.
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
  // elf_nextscn starts after the null section, so the first row has index 1. Rows therefore carry
  // their own index: a position in the vector is not a section index.
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return elf_failure("cannot read section header");
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (name == nullptr) return elf_failure("cannot read section name");
    sections.push_back({elf_ndxscn(scn), name, shdr});
    // The entry size is a divisor and comes from the object, so a table that gives 0 is not
    // counted. For a table of 24 bytes with 12-byte entries, sh_info = 1 adds 2 to section 1 and
    // to the total.
    if ((shdr.sh_type == SHT_RELA || shdr.sh_type == SHT_REL) && shdr.sh_entsize != 0) {
      const auto entries = shdr.sh_size / shdr.sh_entsize;
      // Adds up, because several tables may patch the same section; a new key starts at 0.
      relocation_counts[shdr.sh_info] += entries;
      total += entries;
    }
    if (shdr.sh_type == SHT_SYMTAB) symtab = scn;
  }

  // Rows are built in a second pass because a relocation table usually follows the section it
  // patches; the counts are complete only once every header has been seen.
  Json section_list = Json::array();
  for (const auto& row : sections) {
    const auto found = relocation_counts.find(row.index);
    section_list.push_back({{"index", row.index},
                            {"name", row.name},
                            {"type", section_type(row.header.sh_type)},
                            {"flags", section_flags(row.header.sh_flags)},
                            {"size", row.header.sh_size},
                            {"align", row.header.sh_addralign},
                            {"relocations", found == relocation_counts.end() ? 0 : found->second}});
  }

  Json symbol_list = Json::array();
  // An object without a symbol table is not an error: its symbol list stays empty.
  if (symtab != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(symtab, &shdr) == nullptr) return elf_failure("cannot read symbol table");
    Elf_Data* data = elf_getdata(symtab, nullptr);
    if (data == nullptr) return elf_failure("cannot read symbol table");
    const auto count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
    // Entry 0 is the null symbol that ELF reserves, so the loop starts at 1.
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
        return elf_failure("cannot read symbol");
      }
      const auto type = GELF_ST_TYPE(sym.st_info);
      if (type == STT_SECTION) continue;
      // sh_link of a symbol table is the index of the string table that holds its names, which is
      // separate from the section name table.
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name == nullptr) return elf_failure("cannot read symbol name");
      // Stays null for an undefined symbol and also for reserved indices other than SHN_ABS, such
      // as SHN_COMMON, since these name no section in the table.
      Json section = nullptr;
      if (sym.st_shndx == SHN_ABS) {
        section = "*ABS*";
      } else if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE) {
        // Remains "?" when the symbol gives an index that no section has, so such an object is
        // still described.
        std::string section_name = "?";
        for (const auto& row : sections) {
          if (row.index == sym.st_shndx) section_name = row.name;
        }
        section = section_name;
      }
      symbol_list.push_back({{"name", name},
                             {"binding", binding_name(GELF_ST_BIND(sym.st_info))},
                             {"type", type_name(type)},
                             {"section", std::move(section)},
                             {"value", sym.st_value}});
    }
  }

  // Json is ordered_json, so the members are written in the order listed here; an unordered json
  // type would sort the keys and change the file.
  return layout(Json{{"target", zeq21::TARGET_NAME},
                     {"machine", ehdr.e_machine},
                     {"sections", std::move(section_list)},
                     {"symbols", std::move(symbol_list)},
                     {"relocations", total}});
}

}  // namespace zeq::sdk
