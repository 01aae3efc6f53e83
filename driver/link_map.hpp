// The link map that zeq-codegen writes with --map: what the linker kept of
// the runtime, where and why, what it dropped, and where the driver puts its
// own pieces and per-tile values in every tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "linker/link.hpp"
#include "support/error.hpp"

namespace zeq::driver {

// What the driver adds to the linked runtime in every tile.
struct TileLayout {
  std::uint32_t tiles = 0;         // tiles 0 .. tiles - 1
  std::uint32_t code_address = 0;  // the generated code
  std::size_t code_size = 0;
};

// A linked file: where it lies (the kernel cache entry's object; nothing
// when the object was used without being kept in the cache) and the source it
// was compiled from.
struct MapObject {
  std::optional<std::filesystem::path> object;
  std::filesystem::path source;
};

// The map's text; the format is described beside the code that writes it.
// `objects` names the linked files by their position in the link.
// `image` must hold its record (linked with Recording::On).
std::string format_link_map(const linker::LinkedImage& image, std::span<const MapObject> objects,
                            const TileLayout& layout);

}  // namespace zeq::driver
