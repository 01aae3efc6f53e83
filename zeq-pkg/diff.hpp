// zeq-pkg diff: what differs between two packages A and B.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zeq-pkg/command.hpp"
#include "zeq-pkg/output.hpp"
#include "zeq-pkg/package_file.hpp"

namespace zeq::pkg {

// One difference. A difference of tiles applies to every tile in `tiles`
// alike; a difference of the package as a whole has no tiles.
struct Difference {
  std::vector<std::uint32_t> tiles;  // physical tiles, ascending
  std::string subject;               // "file size", "output completion", "segment 0x4c018"; empty for a tile
  std::string change;                // "26368 -> 52736", "only in B", "20 bytes differ, first at 0x4c01c"

  friend bool operator==(const Difference&, const Difference&) = default;
};

// Every difference, package-wide ones first (header, bindings, entry points,
// host exchange, configuration writes, tiles present in one package only),
// then those of tiles present in both: the tile's own addresses and, segment
// by segment (matched by address), sizes, flags and bytes. A tile difference
// that repeats on several tiles is listed once with all of them.
std::vector<Difference> compare(const PackageFile& a, const PackageFile& b);

// One line per difference: "[tiles ...: ][subject: ]change", with the
// package text in subjects and changes escaped (printable.hpp).
std::string format_differences(std::span<const Difference> differences);

// {"differences": [{"tiles": [[first, last], ...], "subject": ..., "change": ...}, ...]}
std::string format_differences_json(std::span<const Difference> differences);

// zeq-pkg diff A B [--json]: status 0 when the packages are the same, 1 when
// they differ, 2 when a package cannot be read (as cmp and diff do).
struct DiffOptions {
  std::string a;
  std::string b;
  bool json = false;
};

std::expected<CommandOutput, Error> run_command(const DiffOptions& options, Output& out);

}  // namespace zeq::pkg
