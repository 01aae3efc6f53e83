// The garbage-collecting ELF32 tile image linker: places the sections reachable
// from the entry and retained symbols into executable regions, builds the
// symbol map and applies the processor's relocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "linker/elf_error.hpp"
#include "linker/object.hpp"

namespace zeq::linker {

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;  // [start, end)
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  std::map<std::string, std::uint32_t> externals;
};

struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// One section of one input object: (object index, section index).
struct SectionKey {
  std::size_t object = 0;
  std::size_t section = 0;

  friend bool operator==(const SectionKey&, const SectionKey&) = default;
};

struct SectionKeyHash {
  std::size_t operator()(const SectionKey& key) const noexcept {
    return std::hash<std::size_t>{}(key.object * 0x9e3779b97f4a7c15ull ^ key.section);
  }
};

using SectionSet = std::unordered_set<SectionKey, SectionKeyHash>;
// Position of each placed section in the placement list, indexed directly by
// object and section number. Relocations look placements up once per entry;
// one array slot per section keeps that a single memory access even when the
// sections no longer fit in cache.
struct PlacementIndex {
  std::vector<std::vector<std::size_t>> positions;  // [object][section]: position + 1, 0 when not placed

  std::optional<std::size_t> find(SectionKey key) const {
    if (key.object >= positions.size() || key.section >= positions[key.object].size()) return std::nullopt;
    const std::size_t slot = positions[key.object][key.section];
    if (slot == 0) return std::nullopt;
    return slot - 1;
  }
};

// Links complete object files (each buffer one file) into one tile image.
// The buffers are only read.
ElfResult<LinkedImage> link(std::span<const std::span<const std::uint8_t>> objects,
                            const LinkOptions& options);

// The sections reachable from the root symbols through relocations, over the
// parsed objects in input order.
ElfResult<SectionSet> reachable_sections(std::span<const Object> objects,
                                         std::span<const std::string> root_symbols);

// The first placement of (object_index, section_index), or Link "symbol refers
// to discarded section".
ElfResult<PlacedSection> placement(std::span<const PlacedSection> placements, std::size_t object_index,
                                   std::size_t section_index);
// The same lookup through an index built once over the placement list.
PlacementIndex index_placements(std::span<const PlacedSection> placements);
ElfResult<PlacedSection> placement(std::span<const PlacedSection> placements, const PlacementIndex& index,
                                   std::size_t object_index, std::size_t section_index);

// Rounds value up to a power-of-two alignment.
ElfResult<std::size_t> align(std::size_t value, std::size_t alignment);
ElfResult<std::uint32_t> align_address(std::uint32_t address, std::size_t alignment);

// Relocation encodings: patches one entry of `type` with value V at `offset`
// of the image; B is the image base of the base-relative types.
ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                 std::uint32_t type, std::uint64_t value, std::uint32_t base);
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);
ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset,
                      std::span<const std::uint8_t> bytes);

}  // namespace zeq::linker
