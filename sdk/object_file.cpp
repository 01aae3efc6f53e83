// libelf lays the file out (ELF_C_WRITE without ELF_F_LAYOUT); the object is
// written into an anonymous memory file and read back, so no file on disk is
// ever half written.
#include "sdk/object_file.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/expected.hpp"
#include "support/unique_fd.hpp"

namespace zeq::sdk {
namespace {

// Collects names for a string table; offset 0 is the empty name.
struct StringTable {
  // The initial zero byte makes offset 0 the empty name, so the first real name lands at offset 1.
  std::string bytes{'\0'};

  // Returns the offset to store in st_name or sh_name. Adding k.S, v and start gives 1, 5 and 7,
  // as each name takes its length plus a terminator. Offsets stay valid because the table only
  // grows. Equal names are not merged.
  std::uint32_t add(const std::string& name) {
    if (name.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes += name;
    bytes += '\0';
    return offset;
  }
};

// Call it before any other libelf call, which could replace the error that elf_errmsg(-1) reports.
std::unexpected<SdkError> elf_failure(std::string_view what) {
  return sdk_error(SdkErrorKind::Object, fmt::format("{}: {}", what, elf_errmsg(-1)));
}

// Owns the memory file descriptor and the libelf handle; the handle ends
// before the descriptor closes.
struct Output {
  UniqueFd fd;
  Elf* elf = nullptr;
  // The body runs before the members are destroyed, which is what puts elf_end ahead of the
  // closing of fd.
  ~Output() {
    if (elf != nullptr) elf_end(elf);
  }
};

// There is no default case, so a compiler that checks switches over enums can point out a new
// SymbolType. Until it is handled here, such a value is written as STT_NOTYPE.
unsigned char symbol_type(SymbolType type) {
  switch (type) {
    case SymbolType::Function:
      return STT_FUNC;
    case SymbolType::Object:
      return STT_OBJECT;
    case SymbolType::NoType:
      break;
  }
  return STT_NOTYPE;
}

// Base name of the source, for the file symbol.
std::string file_name(const std::string& path) {
  // "some/dir/k.S" gives "k.S", and a path without a slash is returned whole. A path that ends in
  // a slash gives an empty name, which StringTable stores as offset 0.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// At the limit of 28672 sections, the header table has at most 2 * 28672 + 4 = 57348 entries,
// below SHN_LORESERVE (65280). This also keeps the 16-bit casts of section indices exact.
constexpr std::size_t MAX_SECTIONS = 0x7000;

// Both pointers belong to the Elf handle and are valid until elf_end; nothing here frees them.
struct NewSection {
  Elf_Scn* scn = nullptr;
  Elf32_Shdr* header = nullptr;
};

// Appends a section with a single data block. libelf keeps the pointer and does not copy the data,
// so the buffer must stay in place, unchanged, until elf_update has written the file. Sections are
// numbered in the order of these calls, and the caller fills in the returned header.
SdkResult<NewSection> add_section(Elf* elf, const void* data, std::size_t size, Elf_Type type, std::size_t alignment) {
  NewSection section;
  section.scn = elf_newscn(elf);
  if (section.scn == nullptr) return elf_failure("cannot add section");
  Elf_Data* d = elf_newdata(section.scn);
  if (d == nullptr) return elf_failure("cannot add section data");
  d->d_buf = const_cast<void*>(data);
  d->d_size = size;
  // The type tells libelf how to convert the block to the file's byte order: ELF_T_BYTE goes out
  // as it is, while relocations and symbols are converted field by field from the host's structs.
  d->d_type = type;
  d->d_align = alignment;
  d->d_off = 0;
  d->d_version = EV_CURRENT;
  section.header = elf32_getshdr(section.scn);
  if (section.header == nullptr) return elf_failure("cannot read section header");
  return section;
}

// The symbol table in the order ELF demands: the null symbol, the file
// symbol, one section symbol per section, then the assembly's symbols, locals
// before globals. Symbols the assembly leaves out of the table keep slot 0.
struct SymbolTable {
  StringTable names;
  std::vector<Elf32_Sym> entries;
  std::vector<std::size_t> section_symbol;  // [section]: its section symbol's slot
  std::vector<std::size_t> symbol_slot;     // [assembly symbol]: its slot, 0 when left out
  // Also right without globals: it then equals the number of entries.
  std::size_t first_global = 0;
};

// Turns a position in assembly.sections into an ELF section index; index 0 is the null section, so
// assembly section 0 becomes 1. It holds only while add_sections adds the assembly's sections
// first and in the same order.
Elf32_Half section_index(std::size_t assembly_section) { return static_cast<Elf32_Half>(assembly_section + 1); }

// Fixes every symbol's slot before relocations are built, since they refer to symbols by slot.
// With two sections, slots 0 and 1 are the null and file symbols, 2 and 3 the section symbols, and
// the assembly's own symbols start at 4.
SymbolTable make_symbol_table(const Assembly& assembly) {
  SymbolTable table;
  // Because the null symbol takes slot 0, no real symbol can have it, which leaves 0 free to mark
  // a symbol left out.
  table.entries.push_back(Elf32_Sym{});
  Elf32_Sym file{};
  file.st_name = table.names.add(file_name(assembly.source_name));
  file.st_info = ELF32_ST_INFO(STB_LOCAL, STT_FILE);
  file.st_shndx = SHN_ABS;
  table.entries.push_back(file);
  table.section_symbol.resize(assembly.sections.size());
  for (std::size_t i = 0; i < assembly.sections.size(); ++i) {
    Elf32_Sym sym{};
    // st_name stays 0: a section symbol is known by its st_shndx, not by a name in .strtab.
    sym.st_info = ELF32_ST_INFO(STB_LOCAL, STT_SECTION);
    sym.st_shndx = section_index(i);
    table.section_symbol[i] = table.entries.size();
    table.entries.push_back(sym);
  }
  table.symbol_slot.assign(assembly.symbols.size(), 0);
  // Two passes over the same list put locals ahead of globals and keep the assembly's order within
  // each group.
  for (const Binding pass : {Binding::Local, Binding::Global}) {
    // Taken after the local pass and before the first global is added, so it is the slot that the
    // first global will get.
    if (pass == Binding::Global) table.first_global = table.entries.size();
    for (std::size_t i = 0; i < assembly.symbols.size(); ++i) {
      const auto& symbol = assembly.symbols[i];
      if (symbol.binding != pass || !symbol.in_symbol_table) continue;
      Elf32_Sym sym{};
      sym.st_name = table.names.add(symbol.name);
      sym.st_value = symbol.value;
      sym.st_info = ELF32_ST_INFO(pass == Binding::Local ? STB_LOCAL : STB_GLOBAL, symbol_type(symbol.type));
      // A symbol without a section is undefined here and is left for a linker to resolve.
      sym.st_shndx = symbol.section ? section_index(*symbol.section) : SHN_UNDEF;
      table.symbol_slot[i] = table.entries.size();
      table.entries.push_back(sym);
    }
  }
  return table;
}

// One RELA table per section, empty for a section without relocations.
SdkResult<std::vector<std::vector<Elf32_Rela>>> make_relocation_tables(const Assembly& assembly,
                                                                       const SymbolTable& symbols) {
  std::vector<std::vector<Elf32_Rela>> relas(assembly.sections.size());
  for (std::size_t i = 0; i < assembly.sections.size(); ++i) {
    for (const auto& relocation : assembly.sections[i].relocations) {
      // relocation.index counts sections or symbols depending on the target, so it must be looked
      // up in the matching table. It is not range-checked here: the assembly must supply a valid
      // index.
      const auto slot = relocation.target == RelocationTarget::Section ? symbols.section_symbol[relocation.index]
                                                                       : symbols.symbol_slot[relocation.index];
      // Section symbols start at slot 2, so only a symbol left out of the table gives 0. Written
      // as it is, the entry would refer to the null symbol and lose its target without any error.
      if (slot == 0) {
        return sdk_error(SdkErrorKind::Object, fmt::format("relocation in '{}' names a symbol left out of the table",
                                                           assembly.sections[i].name));
      }
      Elf32_Rela rela{};
      rela.r_offset = relocation.offset;
      // In ELF32 the slot fills the upper 24 bits of r_info and the type the lower 8, so slot 4 is
      // stored as 0x400 plus the type.
      rela.r_info = ELF32_R_INFO(static_cast<Elf32_Word>(slot), zeq21::number(relocation.type));
      rela.r_addend = relocation.addend;
      relas[i].push_back(rela);
    }
  }
  return relas;
}

// The section header table's layout: the assembly's sections, their RELA
// tables (for sections that have relocations), .symtab, .strtab, .shstrtab.
struct SectionNames {
  // Must be complete before add_sections hands its buffer to libelf: a later add could move the
  // bytes.
  StringTable table;
  std::vector<std::uint32_t> sections;  // [section]
  std::vector<std::uint32_t> relas;     // [section], 0 without a RELA table
  std::uint32_t symtab = 0, strtab = 0, shstrtab = 0;
  std::size_t symtab_index = 0, strtab_index = 0, shstrtab_index = 0;
};

// Works out names and indices before any section exists, because the RELA tables need the index of
// .symtab, which is added after them, and .symtab needs that of .strtab.
SectionNames make_section_names(const Assembly& assembly, const std::vector<std::vector<Elf32_Rela>>& relas) {
  SectionNames names;
  for (const auto& section : assembly.sections) names.sections.push_back(names.table.add(section.name));
  names.relas.assign(assembly.sections.size(), 0);
  std::size_t rela_count = 0;
  for (std::size_t i = 0; i < assembly.sections.size(); ++i) {
    // The same test decides in add_sections whether a table is written. If the two differed, the
    // indices computed below would point at the wrong sections.
    if (relas[i].empty()) continue;
    names.relas[i] = names.table.add(".rela" + assembly.sections[i].name);
    ++rela_count;
  }
  names.symtab = names.table.add(".symtab");
  names.strtab = names.table.add(".strtab");
  names.shstrtab = names.table.add(".shstrtab");
  // The 1 is the null section. With two sections that both have relocations, .symtab is 1 + 2 + 2
  // = 5, .strtab 6 and .shstrtab 7.
  names.symtab_index = 1 + assembly.sections.size() + rela_count;
  names.strtab_index = names.symtab_index + 1;
  names.shstrtab_index = names.strtab_index + 1;
  return names;
}

// Hands every section to libelf in the order make_section_names counts them.
SdkResult<void> add_sections(Elf* elf, const Assembly& assembly, SymbolTable& symbols,
                             std::vector<std::vector<Elf32_Rela>>& relas, SectionNames& names) {
  for (std::size_t i = 0; i < assembly.sections.size(); ++i) {
    const auto& section = assembly.sections[i];
    const bool nobits = section.type == SectionType::Nobits;
    // A nobits section takes no space in the file, so it gets no buffer, but its size is still
    // passed on: 16 reserved bytes give a section of size 16.
    ZEQ_TRY_ASSIGN(const auto added, add_section(elf, nobits ? nullptr : section.bytes.data(), section.size, ELF_T_BYTE,
                                                 section.alignment));
    added.header->sh_name = names.sections[i];
    added.header->sh_type = nobits ? SHT_NOBITS : SHT_PROGBITS;
    added.header->sh_flags = section.flags;
    added.header->sh_addralign = section.alignment;
    added.header->sh_size = section.size;
  }
  for (std::size_t i = 0; i < assembly.sections.size(); ++i) {
    if (relas[i].empty()) continue;
    ZEQ_TRY_ASSIGN(const auto added,
                   add_section(elf, relas[i].data(), relas[i].size() * sizeof(Elf32_Rela), ELF_T_RELA, 4));
    added.header->sh_name = names.relas[i];
    added.header->sh_type = SHT_RELA;
    // Says that sh_info holds a section index, so tools that renumber sections know to update it.
    added.header->sh_flags = SHF_INFO_LINK;
    // .symtab does not exist yet at this point; the index was computed ahead by
    // make_section_names.
    added.header->sh_link = static_cast<Elf32_Word>(names.symtab_index);
    added.header->sh_info = static_cast<Elf32_Word>(section_index(i));
    added.header->sh_entsize = sizeof(Elf32_Rela);
    added.header->sh_addralign = 4;
  }
  {
    ZEQ_TRY_ASSIGN(const auto added,
                   add_section(elf, symbols.entries.data(), symbols.entries.size() * sizeof(Elf32_Sym), ELF_T_SYM, 4));
    added.header->sh_name = names.symtab;
    added.header->sh_type = SHT_SYMTAB;
    added.header->sh_link = static_cast<Elf32_Word>(names.strtab_index);
    // ELF defines sh_info of a symbol table as one more than the index of the last local symbol,
    // which is the first global's slot. Linkers rely on it to tell the two groups apart.
    added.header->sh_info = static_cast<Elf32_Word>(symbols.first_global);
    added.header->sh_entsize = sizeof(Elf32_Sym);
    added.header->sh_addralign = 4;
  }
  // Holds pointers, so libelf gets the buffers of the original tables and not of copies that would
  // die with the loop. The order must be .strtab, then .shstrtab, to match the computed indices.
  for (const auto& [table, name] : {std::pair{&symbols.names, names.strtab}, {&names.table, names.shstrtab}}) {
    ZEQ_TRY_ASSIGN(const auto added, add_section(elf, table->bytes.data(), table->bytes.size(), ELF_T_BYTE, 1));
    added.header->sh_name = name;
    added.header->sh_type = SHT_STRTAB;
    added.header->sh_addralign = 1;
  }
  return {};
}

// pread takes its offset from done, so it does not matter where libelf left the descriptor's file
// position. A short read just advances done, and the loop asks for the rest.
SdkResult<std::vector<std::uint8_t>> read_back(int fd, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // A signal interrupted the call before anything was read, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means that the file is shorter than the size given. It has to end the loop,
    // since done would never advance.
    if (n <= 0) {
      return sdk_error(SdkErrorKind::Io, fmt::format("cannot read back object: {}",
                                                     n < 0 ? std::strerror(errno) : "unexpected end of file"));
    }
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

// The steps depend on each other: symbol slots come first, then the relocations that use them,
// then the names and indices, which depend on which relocation tables are empty. symbols, relas
// and names are declared before out, so they are destroyed after it and their buffers outlive the
// libelf handle.
SdkResult<std::vector<std::uint8_t>> write_object(const Assembly& assembly) {
  if (elf_version(EV_CURRENT) == EV_NONE) return elf_failure("libelf initialisation failed");
  // Twice the sections (contents and relocations) plus four must stay below
  // the reserved section indices.
  if (assembly.sections.size() > MAX_SECTIONS) {
    return sdk_error(SdkErrorKind::Object,
                     fmt::format("too many sections ({}, at most {})", assembly.sections.size(), MAX_SECTIONS));
  }
  SymbolTable symbols = make_symbol_table(assembly);
  ZEQ_TRY_ASSIGN(auto relas, make_relocation_tables(assembly, symbols));
  SectionNames names = make_section_names(assembly, relas);

  Output out;
  out.fd = UniqueFd(memfd_create("zeq-object", MFD_CLOEXEC));
  if (!out.fd) {
    return sdk_error(SdkErrorKind::Io, fmt::format("cannot create memory file: {}", std::strerror(errno)));
  }
  out.elf = elf_begin(out.fd.get(), ELF_C_WRITE, nullptr);
  if (out.elf == nullptr) return elf_failure("cannot start object");
  Elf32_Ehdr* ehdr = elf32_newehdr(out.elf);
  if (ehdr == nullptr) return elf_failure("cannot create ELF header");
  // Sets the byte order of the file, whatever the host's: libelf converts headers, symbols and
  // relocations when it writes.
  ehdr->e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr->e_ident[EI_OSABI] = ELFOSABI_NONE;
  ehdr->e_type = ET_REL;
  ehdr->e_machine = zeq21::ELF_MACHINE;
  ehdr->e_version = EV_CURRENT;
  ehdr->e_shstrndx = static_cast<Elf32_Half>(names.shstrtab_index);
  ZEQ_TRY(add_sections(out.elf, assembly, symbols, relas, names));

  // Only here does libelf lay out the file and read the buffers given to add_section. The result
  // is the size of the whole file, or -1 on failure.
  const auto size = elf_update(out.elf, ELF_C_WRITE);
  if (size < 0) return elf_failure("cannot write object");
  return read_back(out.fd.get(), static_cast<std::size_t>(size));
}

}  // namespace zeq::sdk
