// The linker's view of one ELF relocatable object: section headers, symbols,
// section contents (decompressed when stored compressed) and relocation
// entries (REL, RELA and the compact CREL form). Every offset and index taken
// from the file is bound-checked; failures are ElfError Object values carrying
// the reader's message.
//
// Two readers stand behind one Object. A well-formed little-endian ELF32
// object (the linker's real input) is read in place, straight from the
// caller's buffer, with its tables used as arrays. Every other object goes
// through libelf, which then also names what is wrong with it. The in-place
// reader only takes objects on which each libelf call the linker makes would
// succeed with the same values, so both give the same results and errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"

struct Elf;
struct Elf_Scn;

namespace zeq::linker {

// ELF constants the linker's rules are written in.
inline constexpr std::uint32_t SECTION_PROGBITS = 1;
inline constexpr std::uint32_t SECTION_RELA = 4;
inline constexpr std::uint32_t SECTION_NOBITS = 8;
inline constexpr std::uint32_t SECTION_REL = 9;
inline constexpr std::uint32_t SECTION_CREL = 0x40000014;
inline constexpr std::uint64_t FLAG_ALLOC = 0x2;
inline constexpr std::uint64_t FLAG_EXECINSTR = 0x4;
inline constexpr std::uint64_t FLAG_TLS = 0x400;
inline constexpr std::uint64_t FLAG_COMPRESSED = 0x800;

inline constexpr std::uint32_t COMPRESS_ZLIB = 1;
inline constexpr std::uint32_t COMPRESS_ZSTD = 2;

inline constexpr std::uint32_t INDEX_UNDEFINED = 0;
inline constexpr std::uint32_t INDEX_RESERVED = 0xff00;
inline constexpr std::uint32_t INDEX_ABSOLUTE = 0xfff1;
inline constexpr std::uint32_t INDEX_COMMON = 0xfff2;
inline constexpr std::uint32_t INDEX_EXTENDED = 0xffff;

inline constexpr std::uint8_t SYMBOL_NOTYPE = 0;
inline constexpr std::uint8_t SYMBOL_OBJECT = 1;
inline constexpr std::uint8_t SYMBOL_FUNC = 2;
inline constexpr std::uint8_t SYMBOL_SECTION = 3;
inline constexpr std::uint8_t SYMBOL_FILE = 4;
inline constexpr std::uint8_t BINDING_LOCAL = 0;

struct SectionHeader {
  std::uint32_t name = 0;  // offset into the section name string table
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t offset = 0;  // of the contents in the file
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
};

struct Symbol {
  std::uint32_t name = 0;  // offset into the symbol string table
  std::uint64_t value = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  std::uint32_t shndx = 0;         // st_shndx as stored
  std::uint32_t extended_index = 0;  // from SHT_SYMTAB_SHNDX when shndx is the escape
};

enum class TargetKind { None, Symbol, Section };

struct RelocationTarget {
  TargetKind kind = TargetKind::None;
  std::size_t index = 0;  // symbol index or section index

  friend bool operator==(const RelocationTarget&, const RelocationTarget&) = default;
};

struct Relocation {
  std::uint64_t offset = 0;
  // r_type as stored; the relocation pass turns it into a RelocationType.
  std::uint32_t type = 0;
  RelocationTarget target;
  std::int64_t addend = 0;

  friend bool operator==(const Relocation&, const Relocation&) = default;
};

struct ElfDeleter {
  void operator()(Elf* elf) const;
};

struct Object {
  // The file: the caller's buffer when read in place (the buffer must then
  // outlive the object), else libelf's private copy.
  std::span<const std::uint8_t> file;
  // Only for objects libelf reads: elf_memory wants a writable image and the
  // caller's buffer must stay untouched.
  std::unique_ptr<std::uint8_t[]> copy;
  std::unique_ptr<Elf, ElfDeleter> elf;  // null when read in place
  bool is64 = false;
  bool little_endian = true;
  std::size_t section_count = 0;
  // The section headers: as libelf gives them, or, for an object read in
  // place, left in the file (at header_table) and decoded by header_at.
  std::vector<SectionHeader> sections;
  std::size_t header_table = 0;
  std::size_t section_names = 0;  // index of the section name string table
  std::size_t symbol_table = 0;   // 0 when the object has no symbol table
  std::size_t symbol_strings = 0;
  // The contents of those two string tables, for an object read in place.
  std::span<const std::uint8_t> section_name_bytes;
  std::span<const std::uint8_t> symbol_name_bytes;
  std::size_t symbol_count = 0;
  // The symbol table and its extended index table (SHT_SYMTAB_SHNDX), as
  // arrays in host byte order.
  std::span<const std::uint8_t> symbol_data;
  bool has_extended_indices = false;
  std::span<const std::uint8_t> extended_indices;
  // False when libelf does not see a table as entries of its kind (it is
  // stored compressed); reading an entry then fails as libelf fails it.
  bool symbols_as_entries = true;
  bool extended_as_entries = true;
  // libelf's handles of the two tables, for its own messages.
  Elf_Scn* symbol_scn = nullptr;
  Elf_Scn* extended_index_scn = nullptr;
  // The relocation sections whose sh_info names section i, in section order:
  // relocation_list[relocation_start[i] .. relocation_start[i + 1]).
  std::vector<std::uint32_t> relocation_start;
  std::vector<std::uint32_t> relocation_list;
};

// Parses one complete object file. The buffer is never modified.
ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer);

// Header `index`, which must be below section_count.
SectionHeader header_at(const Object& object, std::size_t index);
// Header `index`, checked.
ElfResult<SectionHeader> section_header(const Object& object, std::size_t index);
ElfResult<std::string_view> section_name(const Object& object, std::size_t index);
// The section's bytes, decompressed when the section is stored compressed.
ElfResult<std::vector<std::uint8_t>> section_contents(const Object& object, std::size_t index);
// The same bytes without a copy where possible: a view of the file when the
// section is stored as is, else decompressed (or zeros, for uninitialised
// data) into `scratch`, which the view then refers to.
ElfResult<std::span<const std::uint8_t>> section_bytes(const Object& object, std::size_t index,
                                                       std::vector<std::uint8_t>& scratch);

// The index-th entry of the symbol table.
ElfResult<Symbol> read_symbol(const Object& object, std::size_t index);
ElfResult<std::string_view> symbol_name(const Object& object, const Symbol& symbol);

// Entries of every relocation section applying to `section`, in section order
// then entry order.
ElfResult<std::vector<Relocation>> relocations(const Object& object, std::size_t section);
// The same entries into `entries` (cleared first), so that one buffer serves
// a whole pass.
ElfResult<void> collect_relocations(const Object& object, std::size_t section, std::vector<Relocation>& entries);

// Decodes the contents of a SHT_CREL section.
ElfResult<std::vector<Relocation>> decode_crel(std::span<const std::uint8_t> contents, bool is64);

// Section and symbol rules of the linker.
bool is_loadable(const SectionHeader& section);
bool is_local(const Symbol& symbol);
bool is_undefined(const Symbol& symbol);
bool is_absolute(const Symbol& symbol);
// The section a symbol lives in, if any (absolute, common, undefined and other
// reserved indices have none).
std::optional<std::size_t> symbol_section(const Symbol& symbol);
// `name` is only consulted for local untyped symbols ("$" mapping symbols).
bool is_definition(const Symbol& symbol, std::string_view name);

}  // namespace zeq::linker
