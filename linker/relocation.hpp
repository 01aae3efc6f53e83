// The relocation pass: patches every relocation entry of every placed section
// into the image bytes, using the final placements and the symbol map, and
// the encodings of the tile processor's relocation types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "device/zeq21.hpp"
#include "linker/elf_error.hpp"
#include "linker/mark_live.hpp"
#include "linker/object.hpp"
#include "linker/placement.hpp"

namespace zeq::linker {

// The relocation type an object's r_type number names; 10 to 13 and 18 and
// above have no encoding: Link "unknown Orvanne relocation N".
ElfResult<zeq21::RelocationType> relocation_type(std::uint32_t number);

// Patches one entry of `type` with value V at `offset` of the image; B is the
// image base of the base-relative types.
ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, zeq21::RelocationType type,
                                 std::uint64_t value, std::uint32_t base);

// Image access with the bounds of the whole image: Link "relocation outside
// section" when the bytes are not all inside it (nothing is written then).
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);
ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);

// S of each symbol of one object, by symbol index, resolved once, in
// symbol-table order, before any entry is applied. A symbol is the target of
// many entries, and one word per entry costs less to read than the symbol
// entry, its extended index and its placement, at random places of tables
// that outgrow the cache on large objects; resolving in table order reads
// those tables front to back. A symbol without S keeps the reason instead,
// and only an entry that names it fails, with that reason's message, so every
// error is still reported by the entry that meets it.
enum class Unresolved : std::uint8_t {
  Undefined,      // "undefined symbol {name}"
  Unnamed,        // an undefined symbol whose name cannot be read: the reader's error
  ValueOverflow,  // "relocation symbol value overflow"
  NoSection,      // "relocation symbol has no section"
  Discarded,      // "symbol refers to discarded section"
};

struct SymbolAddresses {
  static constexpr std::int64_t UNRESOLVED = -1;  // S itself is never negative
  std::vector<std::int64_t> S;                    // by symbol index
  std::vector<Unresolved> why;                    // by symbol index, read where S is UNRESOLVED
};

// Resolves every symbol of one object's table (object number `object_index`)
// against the placements and the symbol map.
ElfResult<SymbolAddresses> symbol_addresses(const SymbolTable& symtab, std::size_t object_index,
                                            const PlacementIndex& index,
                                            const std::map<std::string, std::uint32_t>& symbols);

// Where a relocation entry's target ended up: S, the target address; a
// symbol's S comes from `addresses`.
ElfResult<std::int64_t> target_address(const SymbolTable& symtab, std::size_t object_index, const Relocation& entry,
                                       const PlacementIndex& index, const SymbolAddresses& addresses);

// Applies one entry of the placed section `placed`: V = S + A, patched at
// the placement's offset plus the entry's offset with base B.
ElfResult<void> relocate_entry(std::span<std::uint8_t> image, const SymbolTable& symtab, const PlacedSection& placed,
                               const Relocation& entry, const PlacementIndex& index, const SymbolAddresses& addresses,
                               std::uint32_t base);

// Runs every entry of every placed section, in placement order. Every placed
// section is retained, so the live-section walk has read its relocation
// tables already (`liveness` keeps what it decompressed).
ElfResult<void> relocate(std::span<std::uint8_t> image, std::span<const Object> objects,
                         std::span<const SymbolTable> tables, const Liveness& liveness,
                         std::span<const PlacedSection> placements, const PlacementIndex& index,
                         const std::map<std::string, std::uint32_t>& symbols, std::uint32_t base);

}  // namespace zeq::linker
