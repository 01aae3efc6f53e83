// zeq-pkg run: every tile of a package (or one) on the tile emulator, and the
// output bindings read back from the tiles' memories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.hpp"
#include "zeq-pkg/command.hpp"
#include "zeq-pkg/output.hpp"
#include "zeq-pkg/package_file.hpp"
#include "zeq-pkg/symbol_table.hpp"

namespace zeq::pkg {

// The most bytes the outputs' slices may hold together for run to read and
// show them. A package of a few hundred bytes can name the whole tile memory
// window thousands of times; the bound keeps what run holds and prints
// proportionate, whatever the package claims.
inline constexpr std::uint64_t MAX_OUTPUT_BYTES = 16 << 20;

// Takes each executed instruction of a traced run; Stop ends the run (the
// trace's reader has gone away).
using TraceSink = std::function<emulator::TraceFlow(const emulator::TraceStep&)>;

// Which tile results a run keeps: every tile's (for the JSON form), or only
// those of tiles that did not park (all the text form shows).
enum class KeptEnds { Every, Failures };

struct RunRequest {
  std::optional<std::uint32_t> tile = std::nullopt;  // only this physical tile; every tile when absent
  std::uint64_t max_steps = emulator::DEFAULT_MAX_STEPS;
  TraceSink trace = nullptr;  // needs exactly one tile to run
  KeptEnds ends = KeptEnds::Every;
  unsigned jobs = 1;  // the most threads running tiles (emulator::run_tiles); the results do not depend on it
};

// The default of --jobs: the number of cores this process may use, at least 1.
unsigned default_jobs();

// An output binding after the run. Its value is its slices' bytes, read from
// the tiles' memories and joined in slice order; nullopt when a slice lies on
// a tile that was not run, and those tiles (ascending) are named.
struct OutputValue {
  const package::Binding* binding = nullptr;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<std::uint32_t> tiles_not_run;
};

struct TileCounts {
  std::uint64_t run = 0;
  std::uint64_t parked = 0;
  std::uint64_t trapped = 0;
  std::uint64_t step_limit = 0;
  std::uint64_t steps = 0;  // instructions executed, all tiles together
};

struct PackageRun {
  TileCounts counts;
  std::vector<emulator::TileResult> tiles;  // in physical tile order, without memory; see RunRequest::ends
  std::vector<OutputValue> outputs;         // in the package's order; they point into the package
};

// Runs the requested tiles and reads the outputs. Each tile keeps only the
// memory its output slices occupy, and no tile keeps what put wrote. Errors,
// all but the last before any tile runs: a tile the package lacks, a trace
// with more than one tile, outputs together larger than MAX_OUTPUT_BYTES, an
// emulator that cannot run or a trace that stopped it.
std::expected<PackageRun, Error> run_package(const PackageFile& file, const RunRequest& request);

// The summary block (tiles run, parked, trapped, out of steps, instructions
// executed) and the outputs, each as "  NAME: DTYPE [SHAPE] = VALUE": u32
// values as decimal words ("1, 2"), other dtypes (and u32 values whose size
// is not a multiple of 4) as hexadecimal bytes ("01 00 ff"). Names and dtypes
// are escaped (support/printable.hpp). Written as it is formatted: a value of
// megabytes never becomes one string.
void write_run(Output& out, const PackageRun& run);

// The run document (zeq-pkg/json.hpp), written as it goes: {"format":
// "zeq-pkg run", "format_version", "file": `file_name` (the path as given),
// "tiles": [{"physical_tile", "state", "steps", "pc", "reason"}], "outputs":
// {NAME: VALUE}} with u32 values as numbers per word, others as numbers per
// byte, and null for an output that was not read. Lists the tiles the run
// kept: all of them with KeptEnds::Every. `depth` as for JsonWriter.
// `pc_symbols`, when given, holds for each listed tile the symbol its pc lies
// in, written as its "symbol" member after "pc": {"name", "offset"}.
void write_run_json(Output& out, const PackageRun& run, std::string_view file_name, std::size_t depth = 0,
                    std::span<const std::optional<SymbolPlace>> pc_symbols = {});

// The error report for the first tile (in physical order) that did not park:
// its state, pc, the word there and its disassembly, with the reason below.
std::optional<Error> first_failure(const PackageRun& run);

// zeq-pkg run PACKAGE... [--tile N] [--max-steps N] [--jobs N] [--trace] [--json] [--symbols FILE]:
// the text form, or the JSON one, of a run of every tile (or one); with
// --trace, each instruction of the one tile of the one package as it runs,
// before the summary. With symbols, the trace shows them as disasm does,
// and each tile of the JSON form whose pc lies in a
// symbol's extent has a "symbol" member: {"name", "offset"}.
struct RunOptions {
  std::vector<std::string> packages;
  std::optional<std::uint32_t> tile = std::nullopt;  // every tile when absent
  std::uint64_t max_steps = emulator::DEFAULT_MAX_STEPS;
  unsigned jobs = 1;
  bool trace = false;
  bool json = false;
  std::optional<std::string> symbols_file = std::nullopt;  // read into `symbols` before any package
  SymbolTable symbols;
};

// One package's run (command.hpp).
std::expected<CommandOutput, Error> run_command(const RunOptions& options, const PackageTurn& package, Output& out);

}  // namespace zeq::pkg
