// Test support: objects made from YAML by yaml2obj, and compressed payloads.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linker/link.hpp"

namespace zeq::linker {
// Readable failure output for ElfError comparisons.
inline void PrintTo(const ElfError& error, std::ostream* out) { *out << error.debug(); }
}  // namespace zeq::linker

namespace zeq::linker::testing {

// The file header every fixture starts with (ELF32, little endian, the tile
// processor's machine number).
std::string elf32_header();
std::string elf64_header();

// Runs yaml2obj over `yaml` and returns the object bytes; a yaml2obj failure
// is reported as a test failure and gives an empty buffer.
std::vector<std::uint8_t> yaml_object(std::string_view yaml);

// Links the objects made from `yamls`.
ElfResult<LinkedImage> link_yaml(const std::vector<std::string>& yamls, const LinkOptions& options);

std::string hex(std::span<const std::uint8_t> bytes);
// The inverse of hex().
std::vector<std::uint8_t> from_hex(std::string_view text);
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes);

}  // namespace zeq::linker::testing
