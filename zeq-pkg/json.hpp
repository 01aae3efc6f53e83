// The JSON forms of zeq-pkg's output. Object keys are the package model's
// field names in their order (physical_tile, memory_size, tile_address, ...);
// numbers are JSON numbers, segment data a lower-case hexadecimal string.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "package/application.hpp"
#include "zeq-pkg/package_file.hpp"

namespace zeq::pkg {

using Json = nlohmann::ordered_json;

// A tile with its segments.
Json tile_json(const package::TileImage& tile);

// The whole package: file_size, the header fields as the file stores them
// (schema_version, target, tile_memory_base, tile_memory_size), then every
// field of the model in declaration order. `tiles` lists the given tiles.
Json package_json(const PackageFile& file, std::span<const package::TileImage> tiles);

// `text` as a JSON string, quoted and escaped as dump() writes it.
std::string json_string(std::string_view text);

// The document as text, indented by two spaces, ending with a newline. Text
// that is not valid UTF-8 (names come from outside) is written with U+FFFD
// in place of each invalid byte sequence, so the document stays valid JSON.
std::string dump(const Json& document);

}  // namespace zeq::pkg
