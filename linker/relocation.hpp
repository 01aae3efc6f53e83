// The relocation pass: patches every relocation entry of every placed section
// into the image bytes, using the final placements and the symbol map.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "linker/link.hpp"

namespace zeq::linker {

// Where a relocation entry's target ended up: S, the target address.
ElfResult<std::int64_t> target_address(const Object& object, std::size_t object_index, const Relocation& entry,
                                       std::span<const PlacedSection> placements, const PlacementIndex& index,
                                       const std::map<std::string, std::uint32_t>& symbols);

// Applies one entry of the placed section `placed`: V = S + A, patched at
// the placement's offset plus the entry's offset with base B.
ElfResult<void> relocate_entry(std::span<std::uint8_t> image, const Object& object, const PlacedSection& placed,
                               const Relocation& entry, std::span<const PlacedSection> placements,
                               const PlacementIndex& index, const std::map<std::string, std::uint32_t>& symbols,
                               std::uint32_t base);

// Runs every entry of every placed section, in placement order.
ElfResult<void> relocate(std::span<std::uint8_t> image, std::span<const Object> objects,
                         std::span<const PlacedSection> placements, const PlacementIndex& index,
                         const std::map<std::string, std::uint32_t>& symbols, std::uint32_t base);

}  // namespace zeq::linker
