// Next-fit section placement, alignment, the placement index and segment
// building.
#include "linker/placement.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "support/checked.hpp"
#include "support/expected.hpp"

namespace zeq::linker {

// Rounds value up to a multiple of alignment: 13 with alignment 8 becomes 16, and 16 stays 16. An
// alignment of 0 is refused as well, since it has no bit set.
ElfResult<std::size_t> align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return std::unexpected(link_error("non-power-of-two section alignment"));
  const std::optional<std::size_t> aligned = checked_align_up(value, alignment);
  if (!aligned) return std::unexpected(link_error("alignment overflow"));
  return *aligned;
}

// Rounds in size_t and narrows afterwards. With a 64-bit size_t, 0xFFFFFFF9 aligned to 16 is
// 0x100000000, which the range check catches before the cast could turn it into 0.
ElfResult<std::uint32_t> align_address(std::uint32_t address, std::size_t alignment) {
  ZEQ_TRY_ASSIGN(const std::size_t aligned, align(address, alignment));
  if (aligned > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(link_error("aligned address overflow"));
  return static_cast<std::uint32_t>(aligned);
}

// Builds a table indexed by object and then by section. Positions are stored plus one, so that 0
// can mean not placed: the first placement gets 1. Both levels grow only as far as the highest
// index placed, so a lookup has to check its bounds.
PlacementIndex index_placements(std::span<const PlacedSection> placements) {
  PlacementIndex index;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const PlacedSection& placed = placements[i];
    if (placed.object_index >= index.slots.size()) index.slots.resize(placed.object_index + 1);
    // The reference is taken after the outer resize, which may move the inner vectors.
    auto& slots = index.slots[placed.object_index];
    if (placed.section_index >= slots.size()) slots.resize(placed.section_index + 1);
    // Positions fit 32 bits: every placed section takes at least one byte of
    // the 32-bit address space.
    if (slots[placed.section_index].position == 0)  // the first placement wins
      slots[placed.section_index] = {static_cast<std::uint32_t>(i + 1), placed.address};
  }
  return index;
}

std::string render_regions(std::span<const Region> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i != 0) text += ", ";
    text += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return text + "]";
}

// Returns a sorted copy, because placement walks the regions forward. With none given, one region
// runs from image_base to 0xFFFFFFFF. Ends are exclusive, so an empty or reversed region is an
// error.
ElfResult<std::vector<Region>> executable_regions(std::uint32_t image_base, std::span<const Region> regions) {
  std::vector<Region> sorted(regions.begin(), regions.end());
  if (sorted.empty()) sorted.emplace_back(image_base, 0xFFFFFFFFu);
  std::sort(sorted.begin(), sorted.end());
  for (const Region& region : sorted)
    if (region.first >= region.second) return std::unexpected(link_error("invalid executable region"));
  return sorted;
}

namespace {

ElfError region_error(const Object& object, std::size_t section, std::size_t size, std::size_t alignment,
                      std::span<const Region> regions, std::size_t cursor) {
  // If the name cannot be read, the message shows a question mark, so a damaged name does not hide
  // the placement error.
  const auto name = section_name(object, section_names(object), section);
  std::uint64_t total = 0;
  for (const Region& region : regions)
    if (__builtin_add_overflow(total, std::uint64_t{region.second - region.first}, &total))
      total = std::numeric_limits<std::uint64_t>::max();  // only reachable with billions of regions
  return link_error(fmt::format(
      "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} image "
      "bytes already placed)",
      name ? std::string(*name) : std::string("?"), size, alignment, render_regions(regions), total, cursor));
}

}  // namespace

// Takes sections in object order and then index order. Once a section moves on to a later region,
// the space left in earlier ones is not revisited, so a small section can fail to fit although an
// earlier gap would hold it.
ElfResult<Layout> place_sections(std::span<const Object> objects, const SectionSet& retained,
                                 std::span<const Region> regions) {
  Layout layout;
  // Also keeps regions.front() below from being called on an empty span.
  if (regions.empty()) return layout;
  layout.placements.reserve(retained.size());
  std::size_t region_index = 0;
  std::uint32_t address = regions.front().first;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t section_index = 0; section_index < object.section_count; ++section_index) {
      if (!retained.contains(SectionKey{object_index, section_index})) continue;
      const SectionHeader header = header_at(object, section_index);
      if (!is_loadable(header) || header.size == 0) continue;
      // ELF treats an alignment of 0 like 1, but align would refuse it.
      const std::uint64_t raw_alignment = header.addralign == 0 ? 1 : header.addralign;
      if (raw_alignment > std::numeric_limits<std::size_t>::max())
        return std::unexpected(link_error("section alignment overflow"));
      if (header.size > std::numeric_limits<std::size_t>::max())
        return std::unexpected(link_error("section size overflow"));
      const std::size_t alignment = static_cast<std::size_t>(raw_alignment);
      const std::size_t size = static_cast<std::size_t>(header.size);

      // Remembered so that the padding can be worked out after the loop, which changes both
      // variables.
      const std::uint32_t previous_address = address;
      const std::size_t previous_region = region_index;
      for (;;) {
        ZEQ_TRY_ASSIGN(address, align_address(std::max(address, regions[region_index].first), alignment));
        if (size > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("section size exceeds address space"));
        std::uint32_t end = 0;
        // An end that wraps past 32 bits counts as not fitting. In a region ending at 0x1010, 8
        // bytes at 0x100c would end at 0x1014, so the next region is tried.
        if (!__builtin_add_overflow(address, static_cast<std::uint32_t>(size), &end) &&
            end <= regions[region_index].second)
          break;
        if (++region_index == regions.size())
          return std::unexpected(region_error(object, section_index, size, alignment, regions, layout.size));
        address = regions[region_index].first;
      }
      // Alignment padding inside a region takes up image bytes too: moving from 13 to 16 adds 3.
      // On a change of region nothing is added, so the gap between regions does not enlarge the
      // image.
      if (region_index == previous_region &&
          __builtin_add_overflow(layout.size, std::size_t{address - previous_address}, &layout.size))
        return std::unexpected(link_error("image size overflow"));
      // The section's image offset is the size before its own bytes are added, so this must
      // precede the addition below.
      layout.placements.push_back({object_index, section_index, address, layout.size, size});
      if (__builtin_add_overflow(layout.size, size, &layout.size))
        return std::unexpected(link_error("image size overflow"));
      if (__builtin_add_overflow(address, static_cast<std::uint32_t>(size), &address))
        return std::unexpected(link_error("image address overflow"));
    }
  }
  return layout;
}

// Joins neighbours that touch in both address and image offset: 4 bytes at 0x100 and 8 at 0x104
// become one segment of 12. Padding between two sections starts a new segment. Only the last
// segment is compared, so the result depends on the order of placements.
std::vector<LinkedSegment> segments(std::span<const PlacedSection> placements) {
  std::vector<LinkedSegment> result;
  for (const PlacedSection& placed : placements) {
    if (!result.empty()) {
      LinkedSegment& last = result.back();
      // The address sum is made in 64 bits, so a segment ending at the top of the address space
      // does not wrap to 0.
      if (std::uint64_t{last.address} + last.size == placed.address && last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    result.push_back({placed.address, placed.offset, placed.size});
  }
  return result;
}

}  // namespace zeq::linker
