// The linker's view of one ELF32 little-endian relocatable object (the kernel
// object contract): section headers, symbols, section contents (decompressed
// when stored compressed) and relocation entries (REL, RELA and the compact
// CREL form).
//
// The object is read in place, straight from the caller's buffer, which must
// outlive it. parse_object checks only what every later read stands on: the
// file header and the section header table. Everything else is checked when a
// step of the link reads it, so that a damaged table the link never needs
// fails nothing, and each failure comes at the step whose rules say what it
// means there: a section's contents when they are read, a symbol when it is
// fetched, a name when it is read (some steps skip a symbol whose name cannot
// be read, others fail). Every failure is an ElfError Object naming what is
// wrong and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
  std::size_t header_table = 0;   // file offset of the section header table
  std::size_t section_names = 0;  // the section name string table; 0 when there is none
  std::size_t symbol_table = 0;   // the first SHT_SYMTAB section; 0 when there is none
  // The REL, RELA and CREL sections whose sh_info names section i, in
  // section order: relocation_tables[relocation_start[i] .. relocation_start[i + 1]),
  // each with its header, so that collecting a section's entries reads no
  // other part of the header table.
  struct RelocationTable {
    std::uint32_t section = 0;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;  // ELF32 header fields are 32 bits wide
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  std::vector<std::uint32_t> relocation_start;
  std::vector<RelocationTable> relocation_tables;
};

// Parses one complete object file: its file header and section header table.
// The buffer is never modified and must outlive the object.
ElfResult<Object> parse_object(std::span<const std::uint8_t> buffer);

// Header `index`, which must be below section_count.
SectionHeader header_at(const Object& object, std::size_t index);
// Header `index`, checked.
ElfResult<SectionHeader> section_header(const Object& object, std::size_t index);

// A section's contents as read: a view of the file when the section is stored
// as is, else the decompressed bytes (or the zeros of uninitialised data).
struct SectionData {
  std::span<const std::uint8_t> stored;
  std::vector<std::uint8_t> decoded;
  bool is_decoded = false;

  std::span<const std::uint8_t> bytes() const { return is_decoded ? std::span<const std::uint8_t>(decoded) : stored; }
};

// The contents of section `index`, checked against the file and decompressed
// when the section is stored compressed. A compressed section whose
// compression header claims more than it may hold (more than a small multiple
// of its stored stream, or for a loadable section its header size when that is
// larger; object.cpp says why) is refused before anything is decompressed, and
// no stream is decompressed past what its header claims.
ElfResult<SectionData> section_data(const Object& object, std::size_t index);

// The length section `index`'s contents have once read, from its headers
// alone: sh_size, or what its compression header gives. Nothing is
// decompressed, so the link can hold a loadable section to its size first.
ElfResult<std::uint64_t> content_size(const Object& object, std::size_t index);

// A string table as read for its names: its contents, or why they cannot be
// read (then no name in it can be).
struct StringTable {
  std::size_t section = 0;
  ElfResult<SectionData> data = std::unexpected(object_error("no string table"));
};

// The section name string table, read once for many names.
StringTable section_names(const Object& object);
ElfResult<std::string_view> section_name(const Object& object, const StringTable& names, std::size_t index);

// An object's symbol table as read: its entries, and where their names and
// extended section indices come from. The entries are read (and checked to
// be whole) when the table is; names and extended indices only when a symbol
// needs one, so a damaged string table fails only the names read from it.
struct SymbolTable {
  std::size_t section = 0;  // 0 when the object has no symbol table
  SectionData entries;
  std::size_t count = 0;
  StringTable names;
  std::size_t extended_section = 0;  // its SHT_SYMTAB_SHNDX table; 0 when there is none
  ElfResult<SectionData> extended = SectionData{};
};

ElfResult<SymbolTable> read_symbol_table(const Object& object);

// Object "symbol index N out of range (M symbols)".
ElfError symbol_index_error(const SymbolTable& table, std::size_t index);
// The same error unless the symbol table has entry `index`. Inline, since the
// live-section walk and the relocation pass check every entry's index.
inline ElfResult<void> check_symbol_index(const SymbolTable& table, std::size_t index) {
  if (index < table.count) [[likely]]
    return {};
  return std::unexpected(symbol_index_error(table, index));
}
// The index-th entry of the symbol table, with its extended section index
// when it has the escape.
ElfResult<Symbol> read_symbol(const SymbolTable& table, std::size_t index);
// The name of symbol `index` (read from this table).
ElfResult<std::string_view> symbol_name(const SymbolTable& table, std::size_t index, const Symbol& symbol);

// The compressed relocation tables a link has read, decompressed once and
// kept, by position in Object::relocation_tables; a table stored as is is
// read in place and needs no keeping.
struct DecompressedTables {
  std::map<std::uint32_t, std::vector<std::uint8_t>> contents;
};

// Appends the entries of every relocation section applying to `section`, in
// section order then entry order, to `entries`, which grows geometrically, so
// that K tables of one section cost time linear in their entries. The tables
// are read here: checked, and decompressed into `kept` when stored compressed.
ElfResult<void> read_relocations(const Object& object, std::size_t section, DecompressedTables& kept,
                                 std::vector<Relocation>& entries);

// The same entries again, of a section whose tables read_relocations has read
// (into `kept`): they are decoded from where they lie, in the object or in
// `kept`, with nothing decompressed again.
// Decoding a million entries twice costs less than keeping them decoded: the
// fresh memory to hold them, not the decoding, is what a large link pays for.
ElfResult<void> kept_relocations(const Object& object, std::size_t section, const DecompressedTables& kept,
                                 std::vector<Relocation>& entries);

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
