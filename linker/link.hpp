// The garbage-collecting ELF32 tile image linker: places the sections reachable
// from the entry and retained symbols into executable regions, builds the
// symbol map and applies the processor's relocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "linker/elf_error.hpp"

namespace zeq::linker {

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;  // [start, end)
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  std::map<std::string, std::uint32_t> externals;
};

struct LinkedSegment {
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;
  std::map<std::string, std::uint32_t> symbols;
};

// Links complete object files (each buffer one file) into one tile image.
// The buffers are only read.
ElfResult<LinkedImage> link(std::span<const std::span<const std::uint8_t>> objects,
                            const LinkOptions& options);

}  // namespace zeq::linker
