// The build pipeline: from parsed arguments to a written package.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "driver/arguments.hpp"
#include "linker/link.hpp"
#include "support/error.hpp"

namespace zeq::driver {

struct BuildSummary {
  std::string output;
  std::uint32_t tiles = 0;
  std::uint32_t entry = 0;
  std::uint32_t code_address = 0;
};

std::expected<BuildSummary, Error> build(const Arguments& arguments);

// "package=... tiles=... entry=0x... program=0x... completion=0x58000", the
// package's name escaped (support/printable.hpp).
std::string format_summary(const BuildSummary& summary);

// How a build links the runtime: at the tile image base, into the
// executable region, from the entry symbol, keeping the completion routine.
linker::LinkOptions runtime_link_options();

// Checks the tile rule: nonzero, a multiple of TILE_MULTIPLE, at most MAX_TILES (driver/layout.hpp).
std::expected<void, Error> check_tile_count(std::uint32_t tiles);

}  // namespace zeq::driver
