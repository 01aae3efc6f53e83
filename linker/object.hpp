// The linker's view of one ELF32 little-endian relocatable object (the kernel
// object contract): section headers, symbols, section contents (decompressed
// when stored compressed) and relocation entries (REL, RELA and the compact
// CREL form).
//
// The object is read in place, straight from the caller's buffer, which must
// outlive it. parse_object checks every table up front (the header table,
// each section's contents against the file, the string tables, every name
// offset, the symbol table and every symbol's section index, the extended
// index table, the REL and RELA tables, the compression headers), so that
// the accessors below fail only on an index the caller passes in or on a
// compressed or CREL stream that turns out damaged when it is decoded. Every
// failure is an ElfError Object naming what is wrong and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"

namespace zeq::linker {

// ELF constants the linker's rules are written in.
inline constexpr std::uint32_t SECTION_PROGBITS = 1;
inline constexpr std::uint32_t SECTION_SYMTAB = 2;
inline constexpr std::uint32_t SECTION_STRTAB = 3;
inline constexpr std::uint32_t SECTION_RELA = 4;
inline constexpr std::uint32_t SECTION_NOBITS = 8;
inline constexpr std::uint32_t SECTION_REL = 9;
inline constexpr std::uint32_t SECTION_SYMTAB_SHNDX = 18;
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
inline constexpr std::uint8_t BINDING_GLOBAL = 1;
inline constexpr std::uint8_t BINDING_WEAK = 2;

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
  std::uint32_t shndx = 0;           // st_shndx as stored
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

struct Object {
  std::span<const std::uint8_t> file;  // the caller's buffer
  std::size_t section_count = 0;
  std::size_t header_table = 0;  // file offset of the section header table
  // The section name string table; empty when the object has none.
  std::span<const std::uint8_t> section_name_bytes;
  // The symbol table (0 when the object has none), its entries and their
  // string table; the extended index table's entries, empty when there is none.
  std::size_t symbol_table = 0;
  std::size_t symbol_count = 0;
  std::span<const std::uint8_t> symbol_bytes;
  std::span<const std::uint8_t> symbol_name_bytes;
  std::span<const std::uint8_t> extended_indices;
  // The REL, RELA and CREL sections whose sh_info names section i, in
  // section order: relocation_tables[relocation_start[i] .. relocation_start[i + 1]).
  struct RelocationTable {
    std::uint32_t section = 0;  // the relocation section's own index
    std::uint32_t type = 0;     // SECTION_REL, SECTION_RELA or SECTION_CREL
    std::span<const std::uint8_t> stored;
  };
  std::vector<std::uint32_t> relocation_start;
  std::vector<RelocationTable> relocation_tables;
};

// Parses one complete object file and checks its tables. The buffer is never
// modified and must outlive the object.
ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer);

// Header `index`, which must be below section_count.
SectionHeader header_at(const Object& object, std::size_t index);
// Header `index`, checked.
ElfResult<SectionHeader> section_header(const Object& object, std::size_t index);
ElfResult<std::string_view> section_name(const Object& object, std::size_t index);
// The section's bytes, decompressed when the section is stored compressed:
// a view of the file when the section is stored as is, else decompressed (or
// zeros, for uninitialised data) into `scratch`, which the view then refers to.
ElfResult<std::span<const std::uint8_t>> section_bytes(const Object& object, std::size_t index,
                                                       std::vector<std::uint8_t>& scratch);

// Object "symbol index N out of range (M symbols)".
ElfError symbol_index_error(const Object& object, std::size_t index);
// The same error unless the symbol table has entry `index`. Inline, since the
// live-section walk and the relocation pass check every entry's index.
inline ElfResult<void> check_symbol_index(const Object& object, std::size_t index) {
  if (index < object.symbol_count) [[likely]]
    return {};
  return std::unexpected(symbol_index_error(object, index));
}
// The index-th entry of the symbol table.
ElfResult<Symbol> read_symbol(const Object& object, std::size_t index);
// The name of a symbol read from this object (parse_object checked every
// name offset).
std::string_view symbol_name(const Object& object, const Symbol& symbol);

// Entries of every relocation section applying to `section`, in section order
// then entry order, into `entries` (cleared first), so that one buffer serves
// a whole pass.
ElfResult<void> collect_relocations(const Object& object, std::size_t section, std::vector<Relocation>& entries);

// Appends the entries of an ELF32 SHT_CREL section's contents to `entries`.
ElfResult<void> decode_crel(std::span<const std::uint8_t> contents, std::vector<Relocation>& entries);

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
