// Placement of retained sections into executable regions (next-fit, in input
// order, alignment gaps kept in the image) and the segments that result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "linker/link.hpp"

namespace zeq::linker {

using Region = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

struct Layout {
  std::vector<PlacedSection> placements;
  std::size_t size = 0;  // final cursor: the image length
};

// The region list to place into: the given regions, or (image_base,
// 0xFFFFFFFF) when none are given; sorted; every region must be non-empty.
ElfResult<std::vector<Region>> executable_regions(std::uint32_t image_base, std::span<const Region> regions);

// Places every retained, loadable, non-empty section of the objects.
ElfResult<Layout> place_sections(std::span<const Object> objects, const SectionSet& retained,
                                 std::span<const Region> sorted_regions);

// Maximal runs of placements contiguous in both address and offset.
std::vector<LinkedSegment> segments(std::span<const PlacedSection> placements);

// "[(start, end), ...]" in decimal.
std::string render_regions(std::span<const Region> regions);

}  // namespace zeq::linker
