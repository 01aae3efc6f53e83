// zeq-pkg show: what a package holds, as text or as one JSON document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeq-pkg/command.hpp"
#include "zeq-pkg/output.hpp"
#include "zeq-pkg/package_file.hpp"

namespace zeq::pkg {

// The header, the tile count and range, the bindings, entry points, host
// exchange and device configuration writes when present, and the segment
// table of the physical tile `tile`, which the package must have. Package text
// (compiler version, names, dtypes) is escaped (support/printable.hpp).
std::string format_show(const PackageFile& file, std::uint32_t tile);

// The show document of one package (zeq-pkg/json.hpp), written as it goes:
// the head, "file" (the package's name: the path as given, or "(standard
// input)"), file_size, the header fields as the file stores them
// (schema_version, target, tile_memory_base, tile_memory_size), then every
// field of the model in declaration order; with `tile`, only that tile in
// "tiles". `depth` as for JsonWriter.
void write_show_json(Output& out, const PackageFile& file, std::optional<std::uint32_t> tile, std::size_t depth = 0);

// zeq-pkg show PACKAGE... [--tile N] [--json]. `tile` is the tile whose
// segment table the text shows (the first when absent), or the JSON's only
// tile.
struct ShowOptions {
  std::vector<std::string> packages;
  std::optional<std::uint32_t> tile = std::nullopt;
  bool json = false;
};

// One package's text or document (command.hpp).
std::expected<CommandOutput, Error> run_command(const ShowOptions& options, const PackageTurn& package, Output& out);

}  // namespace zeq::pkg
