// Reachability: the sections the link keeps are those reachable from the root
// symbols through relocation entries, with non-local definitions resolving
// names across objects. It also says why each kept section is live, so that
// a chain of reasons leads from any kept section to a root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"
#include "linker/object.hpp"

namespace zeq::linker {

// One section of one input object: (object index, section index).
struct SectionKey {
  std::size_t object = 0;
  std::size_t section = 0;

  friend bool operator==(const SectionKey&, const SectionKey&) = default;
};

// A set of sections of the parsed objects: one flag per section header of
// each object, so membership is one memory access.
struct SectionSet {
  std::vector<std::vector<std::uint8_t>> flags;  // [object][section]
  std::size_t count = 0;

  bool contains(SectionKey key) const {
    return key.object < flags.size() && key.section < flags[key.object].size() && flags[key.object][key.section];
  }
  std::size_t size() const { return count; }
};

// Whether a link also writes its record (LinkRecord, link.hpp): what a link
// map and a symbols file print. Off, a link keeps nothing it does not need.
enum class Recording : std::uint8_t { Off, On };

enum class LiveKind : std::uint8_t { Root, Reference };

// Why a retained section is live, as positions in the roots and the objects
// (LiveLine, link.hpp, is the same with names): the work list entry that
// added it to the retained set, pushed either as a root (the section holds
// the definition of a root symbol) or by a relocation entry of a section
// retained before it. Every retained section has one, so it is kept small:
// 24 bytes.
struct LivePosition {
  std::uint64_t offset = 0;       // Reference: the entry's offset in its section
  std::uint32_t from_object = 0;  // Reference: the section holding the entry
  std::uint32_t from_section = 0;
  // Root: the position in the root list (0 is the entry symbol). Reference:
  // the entry's symbol index in that object, 0 when it names none.
  std::uint32_t index = 0;
  LiveKind kind = LiveKind::Root;

  SectionKey from() const { return {from_object, from_section}; }
};

// A retained section and why it is live.
struct LiveSection {
  std::uint32_t object = 0;
  std::uint32_t section = 0;
  LivePosition why;
};

// What reachability finds: the retained set, and when recording, why each
// member is live, in the order the walk retained them (appended as the walk
// goes; a link record looks them up).
struct Liveness {
  SectionSet retained;
  std::vector<SectionKey> roots;  // the section of each root symbol, in root order
  std::vector<LiveSection> reasons;
  // The walk reads every retained section's relocation tables, once; what it
  // decompressed stays here for the relocation pass (by object).
  std::vector<DecompressedTables> relocation_tables;
};

// The sections reachable from the root symbols through relocations, over the
// parsed objects in input order and their symbol tables. Every root needs a
// non-local definition in a section ("missing retained symbol"); two
// non-local definitions of one name are "duplicate symbol". One depth-first
// walk (a work list used as a stack, each retained section's targets pushed
// in entry order), so the first error it meets is the one reported; the
// reasons come from the same walk.
ElfResult<Liveness> reachable_sections(std::span<const Object> objects, std::span<const SymbolTable> symbols,
                                       std::span<const std::string> root_symbols, Recording recording = Recording::Off);

}  // namespace zeq::linker
