// The garbage-collecting ELF32 tile image linker: places the sections reachable
// from the entry and retained symbols into executable regions, builds the
// symbol map and applies the processor's relocations. Asked to, it also
// records what it kept, where, and why, and what it dropped: what a link map
// and a symbols file show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "linker/elf_error.hpp"
#include "linker/mark_live.hpp"
#include "linker/object.hpp"
#include "linker/placement.hpp"

namespace zeq::linker {

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;  // [start, end)
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  std::map<std::string, std::uint32_t> externals;
  Recording recording = Recording::Off;
};

// An input section as the map prints it, NAME(OBJECT:INDEX): its name ("?"
// when it cannot be read), the position of its object in the input list, and
// its index in that object's section header table.
struct SectionLabel {
  std::size_t object = 0;
  std::size_t index = 0;
  std::string name;

  friend bool operator==(const SectionLabel&, const SectionLabel&) = default;
};

// A retained section's "live:" line: "entry symbol NAME", "retained symbol
// NAME" (the root whose definition the section holds), or "reached from
// SECTION+OFFSET via SYMBOL" (the relocation entry of a section retained
// before it that reached it first; SYMBOL empty when the entry names none or
// one without a name, such as a section symbol).
enum class LiveBy : std::uint8_t { EntrySymbol, RetainedSymbol, ReachedFrom };

struct LiveLine {
  LiveBy by = LiveBy::EntrySymbol;
  std::string symbol;
  SectionLabel from;         // ReachedFrom
  std::uint64_t offset = 0;  // ReachedFrom

  friend bool operator==(const LiveLine&, const LiveLine&) = default;
};

// A root line: "entry NAME in SECTION" first, then "retained NAME in SECTION".
struct RootLine {
  std::string symbol;
  SectionLabel section;  // the section holding its definition

  friend bool operator==(const RootLine&, const RootLine&) = default;
};

// A section line of the map, with the lines under it.
struct SectionLine {
  SectionLabel section;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;                                 // sh_addralign, 0 taken as 1
  std::optional<std::uint32_t> address;                        // placed sections
  std::optional<LiveLine> live;                                // retained sections
  std::vector<std::pair<std::string, std::uint32_t>> symbols;  // placed sections: the symbol map entries
                                                               // they define, by address then name

  friend bool operator==(const SectionLine&, const SectionLine&) = default;
};

// A line of the symbols file: a symbol map entry with what nm shows of it, its
// binding and the kind of section that holds it.
struct SymbolLine {
  struct Section {
    std::uint32_t type = 0;   // sh_type
    std::uint64_t flags = 0;  // sh_flags

    friend bool operator==(const Section&, const Section&) = default;
  };
  std::string name;
  std::uint32_t address = 0;
  std::uint8_t binding = 0;        // st_bind as stored (BINDING_LOCAL, 1 global, 2 weak); externals are global
  std::optional<Section> section;  // the placed section holding it; none for an absolute symbol or an external

  friend bool operator==(const SymbolLine&, const SymbolLine&) = default;
};

// What a link kept, where and why, and what it dropped, by name, in the
// blocks and order the link map and the symbols file print.
struct LinkRecord {
  std::vector<Region> regions;          // "executable regions", sorted
  std::vector<RootLine> roots;          // "roots": the entry symbol, then the retained symbols
  std::vector<SectionLine> retained;    // "retained sections, by address"
  std::vector<SectionLine> not_placed;  // "reachable sections not placed (not loadable, or empty)", in input order
  std::vector<SectionLine> discarded;   // "discarded sections (loadable, not reachable)", in input order
  std::vector<SymbolLine> symbols;      // the symbols file: every entry of the symbol map, by address then name
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
  LinkRecord record;  // empty unless LinkOptions::recording is On
};

// Links objects parsed already (parse_object), in input order, into one tile
// image, with its record when the options ask for it. The objects' buffers
// are only read.
ElfResult<LinkedImage> link(std::span<const Object> objects, const LinkOptions& options);

}  // namespace zeq::linker
