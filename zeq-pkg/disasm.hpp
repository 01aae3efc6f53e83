// zeq-pkg disasm: one tile's code as a listing, one line per word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "package/application.hpp"
#include "zeq-pkg/command.hpp"
#include "zeq-pkg/output.hpp"
#include "zeq-pkg/symbol_table.hpp"

namespace zeq::pkg {

// Which segments a listing shows.
enum class Segments { Code, All };

// The addresses a listing is limited to: from `start` up to, not including,
// `stop`, as --start-address and --stop-address give them.
struct AddressRange {
  std::uint64_t start = 0;
  std::uint64_t stop = UINT64_MAX;
};

// The listing of `tile`: a heading line with the tile and its entry point,
// then per segment (those whose flags have the executable bit, or all) a
// heading and one line per data word, as
//   "  0x0004c010  1100c018  setzi m0, 0x4c018"
// (address, word, disassembly or ".word 0x..."). Data whose size is not a
// multiple of 4 ends with one ".byte" line for the bytes left over. The
// zero-filled rest of a segment's memory size is not listed.
//
// With a `range`, only the lines whose address lies in it are listed (the
// ".byte" line counts as one, at its address), and only the segments with
// such a line, under their usual heading; when there is none, the heading
// line is followed by "(no words in the address range)".
//
// With `symbols`, laid over the tile's segments (symbol_table.hpp), a line
// "  <name>:" comes before the word where a symbol starts, one for each name,
// and an instruction whose address operand lies in a symbol's extent ends in
// " <name+0xoff>" (" <name>" at its start), as objdump shows them.
std::string format_disasm(const package::TileImage& tile, Segments segments,
                          std::optional<AddressRange> range = std::nullopt, const SymbolTable& symbols = {});

// zeq-pkg disasm PACKAGE... [--tile N] [--all] [--start-address A] [--stop-address B] [--symbols FILE]
struct DisasmOptions {
  std::vector<std::string> packages;
  std::optional<std::uint32_t> tile = std::nullopt;  // the first tile when absent
  Segments segments = Segments::Code;
  std::optional<AddressRange> range = std::nullopt;        // every address when absent
  std::optional<std::string> symbols_file = std::nullopt;  // read into `symbols` before any package
  SymbolTable symbols;
};

// One package's listing (command.hpp).
std::expected<CommandOutput, Error> run_command(const DisasmOptions& options, const PackageTurn& package, Output& out);

}  // namespace zeq::pkg
