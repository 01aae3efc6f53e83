// The JSON forms of zeq-pkg's output. Every document starts with the same
// members: "format" ("zeq-pkg show", "zeq-pkg diff", "zeq-pkg run"),
// "format_version" and the file it describes ("file", or "files" for diff).
// Object keys are the package model's field names in their order
// (physical_tile, memory_size, tile_address, ...), with one name per concept
// across the commands: a physical tile number is "physical_tile" wherever it
// appears (a slice's tile too). Numbers, addresses among them, are JSON
// numbers; segment data is a lower-case hexadecimal string, and segment
// flags come with "flags_text", the letters the text forms show.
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

// The version of the documents' layout; it changes when a member changes
// its name or meaning or goes away, not when one is added.
inline constexpr int FORMAT_VERSION = 1;

// {"format": "zeq-pkg COMMAND", "format_version": FORMAT_VERSION}: the
// members every document starts with; the caller adds the file next.
Json document_head(std::string_view command);

// A tile with its segments.
Json tile_json(const package::TileImage& tile);

// The show document of one package: the head, "file" (the package's name:
// the path as given, or "(standard input)"), file_size, the header fields as
// the file stores them (schema_version, target, tile_memory_base,
// tile_memory_size), then every field of the model in declaration order.
// `tiles` lists the given tiles.
Json package_json(const PackageFile& file, std::span<const package::TileImage> tiles);

// `text` as a JSON string, quoted and escaped as dump() writes it.
std::string json_string(std::string_view text);

// The document as text, indented by two spaces, ending with a newline. Text
// that is not valid UTF-8 (names come from outside) is written with U+FFFD
// in place of each invalid byte sequence, so the document stays valid JSON.
std::string dump(const Json& document);

}  // namespace zeq::pkg
