// The garbage-collecting ELF32 tile image linker: places the sections reachable
// from the entry and retained symbols into executable regions, builds the
// symbol map and applies the processor's relocations. It also records what it
// kept, where, and why, and what it dropped: what a link map shows.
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
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
};

// An input section as a link record names it.
struct SectionName {
  std::size_t object = 0;  // position in the input list
  std::size_t index = 0;   // in that object's section header table
  std::string name;        // "?" when the name cannot be read

  friend bool operator==(const SectionName&, const SectionName&) = default;
};

// Why a retained section is live, with the names resolved.
struct LiveCause {
  LiveKind kind = LiveKind::Root;
  std::string root;          // Root: the root symbol whose definition the section holds
  SectionName from;          // Reference: the live section whose relocation entry reached it first
  std::uint64_t offset = 0;  // Reference: that entry's offset in `from`
  std::string symbol;        // Reference: the entry's symbol, empty when it names none or one
                             // without a name (a section symbol)

  friend bool operator==(const LiveCause&, const LiveCause&) = default;
};

struct SectionRecord {
  SectionName section;
  std::uint64_t size = 0;
  std::uint64_t alignment = 1;                                 // sh_addralign, 0 taken as 1
  std::optional<std::uint32_t> address;                        // placed sections
  std::vector<std::pair<std::string, std::uint32_t>> symbols;  // placed sections: the symbol map entries
                                                               // they define, by address then name
  std::optional<LiveCause> cause;                              // retained sections

  friend bool operator==(const SectionRecord&, const SectionRecord&) = default;
};

struct RootRecord {
  std::string symbol;
  SectionName section;  // the section holding its definition

  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

// A symbol map entry with what nm shows of it: its binding and the kind of
// section that holds it.
struct SymbolSection {
  std::uint32_t type = 0;   // sh_type
  std::uint64_t flags = 0;  // sh_flags

  friend bool operator==(const SymbolSection&, const SymbolSection&) = default;
};

struct SymbolRecord {
  std::string name;
  std::uint32_t address = 0;
  std::uint8_t binding = 0;              // st_bind as stored (BINDING_LOCAL, 1 global, 2 weak); externals are global
  std::optional<SymbolSection> section;  // the placed section holding it; none for an absolute symbol or an external

  friend bool operator==(const SymbolRecord&, const SymbolRecord&) = default;
};

// What a link kept, where and why, as positions in the objects: every link
// makes it from what it computes anyway; list_link names it.
struct LinkRecord {
  std::vector<std::string> roots;      // the entry symbol, then the retained symbols
  std::vector<std::string> externals;  // the names the options defined, in place of any definition
  std::vector<Region> regions;         // sorted
  Liveness liveness;                   // the retained sections and why each is live
  std::vector<PlacedSection> placements;
};

struct RecordedLink {
  LinkedImage image;
  LinkRecord record;
};

// Links objects parsed already (parse_object), in input order, into one tile
// image, with the record of the link beside it. The objects' buffers are only
// read.
ElfResult<RecordedLink> link(std::span<const Object> objects, const LinkOptions& options);

// What a link map and a symbols file show, with sections and symbols by name.
struct LinkListing {
  std::uint32_t image_base = 0;
  std::vector<Region> regions;           // sorted
  std::vector<RootRecord> roots;         // the entry symbol, then the retained symbols
  std::vector<SectionRecord> placed;     // in address order
  std::vector<SectionRecord> unplaced;   // retained but never placed (not loadable, or empty), in input order
  std::vector<SectionRecord> discarded;  // loadable and not empty, but unreachable, in input order
  std::vector<SymbolRecord> symbols;     // every entry of the image's symbol map, by address then name
};

// The record of `linked` with names, read from the objects it was linked
// from; a name that cannot be read is "?".
LinkListing list_link(std::span<const Object> objects, const RecordedLink& linked);

}  // namespace zeq::linker
