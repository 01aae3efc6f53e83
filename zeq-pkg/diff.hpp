// zeq-pkg diff: what differs between two packages A and B.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zeq-pkg/command.hpp"
#include "zeq-pkg/json.hpp"
#include "zeq-pkg/output.hpp"
#include "zeq-pkg/package_file.hpp"

namespace zeq::pkg {

// Whether a subject is in both packages or in one only.
enum class Presence { Both, OnlyInA, OnlyInB };

// One difference. A difference of tiles applies to every tile in `tiles`
// alike; a difference of the package as a whole has no tiles.
struct Difference {
  std::vector<std::uint32_t> tiles;  // physical tiles, ascending
  // What the difference is about: "file size", "output completion",
  // "segment 0x0004c018"; TILE_SUBJECT for tiles that one package lacks.
  std::string subject;
  // Which property of the subject differs: "dtype", "slice 0", "memory size",
  // "2 bytes differ, first at 0x0004c020"; empty when the subject is a value
  // itself (file size), or is present in one package only.
  std::string aspect;
  // The property as A and as B have it: "26368" and "52736"; for a subject
  // in one package only, "present" and "absent" (or the other way round).
  std::string before;
  std::string after;
  Presence presence = Presence::Both;

  friend bool operator==(const Difference&, const Difference&) = default;
};

// The subject of tiles that only one package has.
inline constexpr std::string_view TILE_SUBJECT = "tile";

// Every difference, package-wide ones first (header, bindings, entry points,
// host exchange, configuration writes, tiles present in one package only),
// then those of tiles present in both: the tile's own addresses and, segment
// by segment (matched by address), sizes, flags and bytes. A tile difference
// that repeats on several tiles is listed once with all of them. A
// difference of bytes names how many differ and where the first is, and
// shows both packages' bytes from the first differing one to the last (at
// most MAX_SHOWN_BYTES of them, then "...").
std::vector<Difference> compare(const PackageFile& a, const PackageFile& b);

inline constexpr std::size_t MAX_SHOWN_BYTES = 16;

// One line per difference: "[tiles ...: ][subject: ][aspect: ]before ->
// after", or "... only in A" ("only in B") for a subject that one package
// lacks, with the package text in subjects and values escaped
// (support/printable.hpp). The subject of tiles that one package lacks is their
// tile label alone.
std::string format_differences(std::span<const Difference> differences);

// The diff document (zeq-pkg/json.hpp): the head, "files" (the two paths as
// given), then {"differences": [{"tiles": [[first, last], ...], "subject",
// "aspect", "before", "after"}, ...]}.
Json differences_json(std::span<const Difference> differences, std::string_view file_a, std::string_view file_b);

// differences_json as text (dump()).
std::string format_differences_json(std::span<const Difference> differences, std::string_view file_a,
                                    std::string_view file_b);

// zeq-pkg diff A B [--json]: status 0 when the packages are the same, 1 when
// they differ, 2 when a package cannot be read (as cmp and diff do).
struct DiffOptions {
  std::string a;
  std::string b;
  bool json = false;
};

std::expected<CommandOutput, Error> run_command(const DiffOptions& options, Output& out);

}  // namespace zeq::pkg
