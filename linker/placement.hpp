// Placement of retained sections into executable regions (next-fit, in input
// order, alignment gaps kept in the image), the lookup of where a section
// went, and the segments that result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "linker/elf_error.hpp"
#include "linker/mark_live.hpp"
#include "linker/object.hpp"

namespace zeq::linker {

using Region = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

// A maximal run of placed sections contiguous in both address and image
// offset.
struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Layout {
  std::vector<PlacedSection> placements;
  std::size_t size = 0;  // final cursor: the image length
};

// Position of each placed section in the placement list, by object and
// section number: the map and the relocation pass look a placement up once
// per symbol and once per entry, which a scan of the list would make
// quadratic on objects with many sections.
struct PlacementIndex {
  // [object][section]: the section's address and its position in the
  // placement list plus one (0 when it was not placed).
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t address = 0;
  };
  std::vector<std::vector<Slot>> slots;

  const Slot* find(SectionKey key) const {
    if (key.object >= slots.size() || key.section >= slots[key.object].size()) return nullptr;
    const Slot& slot = slots[key.object][key.section];
    return slot.position == 0 ? nullptr : &slot;
  }
};

// Rounds value up to a power-of-two alignment.
ElfResult<std::size_t> align(std::size_t value, std::size_t alignment);
ElfResult<std::uint32_t> align_address(std::uint32_t address, std::size_t alignment);

// The region list to place into: the given regions, or (image_base,
// 0xFFFFFFFF) when none are given; sorted; every region must be non-empty.
ElfResult<std::vector<Region>> executable_regions(std::uint32_t image_base, std::span<const Region> regions);

// Places every retained, loadable, non-empty section of the objects.
ElfResult<Layout> place_sections(std::span<const Object> objects, const SectionSet& retained,
                                 std::span<const Region> sorted_regions);

// Built once over the placement list; the first placement of a section wins.
PlacementIndex index_placements(std::span<const PlacedSection> placements);

// Maximal runs of placements contiguous in both address and offset.
std::vector<LinkedSegment> segments(std::span<const PlacedSection> placements);

// "[(start, end), ...]" in decimal.
std::string render_regions(std::span<const Region> regions);

}  // namespace zeq::linker
