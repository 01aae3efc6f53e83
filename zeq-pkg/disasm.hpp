// zeq-pkg disasm: one tile's code as a listing, one line per word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "package/application.hpp"
#include "zeq-pkg/command.hpp"
#include "zeq-pkg/output.hpp"

namespace zeq::pkg {

// Which segments a listing shows.
enum class Segments { Code, All };

// The listing of `tile`: a heading line with the tile and its entry point,
// then per segment (those whose flags have the executable bit, or all) a
// heading and one line per data word, as
//   "  0x0004c010  1100c018  setzi m0, 0x4c018"
// (address, word, disassembly or ".word 0x..."). Data whose size is not a
// multiple of 4 ends with one ".byte" line for the bytes left over. The
// zero-filled rest of a segment's memory size is not listed.
std::string format_disasm(const package::TileImage& tile, Segments segments);

// zeq-pkg disasm PACKAGE [--tile N] [--all]
struct DisasmOptions {
  std::string package;
  std::optional<std::uint32_t> tile = std::nullopt;  // the first tile when absent
  Segments segments = Segments::Code;
};

std::expected<CommandOutput, Error> run_command(const DisasmOptions& options, Output& out);

}  // namespace zeq::pkg
