// zeq-pkg run. Tiles may run in parallel, but the emulator gives their
// results in physical tile order, so the output is the same whatever the
// number of threads. Each tile keeps only the memory that output slices on it
// occupy: 1472 tiles keeping their whole 624 KiB window would cost most of a
// gigabyte.
#include "zeq-pkg/run.hpp"

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "codegen/disassembler.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/printable.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/json.hpp"

namespace zeq::pkg {
namespace {

using emulator::TileState;

// Slices may overlap or repeat (a file of a few megabytes can name the same
// tile memory thousands of times); each tile keeps every byte once.
void merge_ranges(std::vector<emulator::MemoryRange>& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    auto& last = ranges[kept];
    const std::uint64_t end = std::uint64_t{last.address} + last.size;  // inside the window
    if (ranges[i].address <= end) {
      const std::uint64_t other = std::uint64_t{ranges[i].address} + ranges[i].size;
      last.size = static_cast<std::uint32_t>(std::max(end, other) - last.address);
    } else {
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
}

// u32 values shown as words: the dtype says so and the bytes divide into words.
bool as_words(const OutputValue& output) {
  return output.binding->dtype == "u32" && output.bytes && output.bytes->size() % 4 == 0;
}

// The value of an output that was read: words as "1, 2", bytes as "01 00 ff".
// Formatted a piece at a time: a value may have megabytes.
void write_value(Output& out, const OutputValue& output) {
  const std::vector<std::uint8_t>& bytes = *output.bytes;
  if (bytes.empty()) {
    out.write("(no bytes)");
    return;
  }
  if (!as_words(output)) {
    // About a buffer's worth of text at a time: three characters a byte.
    constexpr std::size_t CHUNK = Output::BUFFER_SIZE / 3;
    std::string piece;
    for (std::size_t start = 0; start < bytes.size(); start += CHUNK) {
      const std::string hex = to_hex(std::span(bytes).subspan(start, std::min(CHUNK, bytes.size() - start)));
      piece.clear();
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (start != 0 || i != 0) piece += ' ';
        piece.append(hex, i, 2);
      }
      out.write(piece);
    }
    return;
  }
  std::string piece;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    if (i != 0) piece += ", ";
    const fmt::format_int digits(load_le32(bytes.data() + i));
    piece.append(digits.data(), digits.size());
    if (piece.size() >= Output::BUFFER_SIZE) {
      out.write(piece);
      piece.clear();
    }
  }
  out.write(piece);
}

std::string state_text(TileState state) {
  switch (state) {
    case TileState::Parked:
      return "parked";
    case TileState::Trapped:
      return "trapped";
    case TileState::StepLimit:
      break;
  }
  return "reached the step limit";
}

// The trace line of one step, with the symbols of the traced tile (if any)
// as disasm shows them: a "<name>:" line before an instruction where a
// symbol starts, and a note after its address operand and after a jump's
// target.
void write_trace_step(Output& out, const emulator::TraceStep& step, const TileSymbols& symbols) {
  for (const TableSymbol& symbol : symbols_at(symbols, step.pc)) {
    out.write(format_label(symbol.name));
    out.write("\n");
  }
  emulator::TraceNotes notes;
  notes.operand = operand_note(symbols, step.instruction);
  if (const auto target = locate(symbols, step.next_pc)) notes.target = " " + format_place(*target);
  out.write(emulator::trace_line(step, notes));
  out.write("\n");
}

// The symbols of the traced tile; none when the tile is missing (the run
// reports that).
TileSymbols symbols_of_tile(const PackageFile& file, const SymbolTable& table, std::uint32_t physical_tile) {
  const auto tile = require_tile(file, physical_tile);
  return tile ? place_symbols(table, (*tile)->segments) : TileSymbols{};
}

}  // namespace

std::expected<CommandOutput, Error> run_command(const RunOptions& options, const PackageTurn& package, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(std::string(package.argument)));
  RunRequest request;
  request.tile = options.tile;
  request.max_steps = options.max_steps;
  // The trace goes out line by line as the tile runs; a failed write stops it.
  std::uint64_t traced = 0;
  TileSymbols traced_symbols;
  if (options.trace && options.tile) traced_symbols = symbols_of_tile(file, options.symbols, *options.tile);
  if (options.trace)
    request.trace = [&out, &traced, &traced_symbols](const emulator::TraceStep& step) {
      write_trace_step(out, step, traced_symbols);
      ++traced;
      return out.failed() ? emulator::TraceFlow::Stop : emulator::TraceFlow::Continue;
    };
  request.ends = options.json ? KeptEnds::Every : KeptEnds::Failures;
  request.jobs = options.jobs;
  auto run = run_package(file, request);
  if (out.failed()) return std::unexpected(out.flush().error());
  if (!run) return std::unexpected(std::move(run.error()));
  // A trace follows one package only: nothing comes before it.
  out.write(package.lead);
  if (traced != 0) out.write("\n");
  if (options.json) {
    // Each tile's pc by the symbols laid over its own segments; the places
    // name the table's symbols. The run's tiles are the package's, in
    // physical order: one pass over the package's, sorted, finds them all.
    std::vector<std::optional<SymbolPlace>> pc_symbols;
    if (!options.symbols.starts.empty()) {
      std::vector<const package::TileImage*> images;
      for (const package::TileImage& tile : file.application.tiles) images.push_back(&tile);
      std::sort(images.begin(), images.end(),
                [](const auto* a, const auto* b) { return a->physical_tile < b->physical_tile; });
      auto image = images.begin();
      pc_symbols.reserve(run->tiles.size());
      for (const emulator::TileResult& end : run->tiles) {
        while (image != images.end() && (*image)->physical_tile < end.physical_tile) ++image;
        if (image == images.end()) break;
        pc_symbols.push_back(locate(place_symbols(options.symbols, (*image)->segments), end.pc));
      }
    }
    write_run_json(out, *run, file.path.native(), package.depth, pc_symbols);
  } else {
    write_run(out, *run);
  }
  CommandOutput output;
  output.report = first_failure(*run);
  if (output.report) output.status = EXIT_FAILED;
  return output;
}

namespace {

// Where the bytes of one output slice go: from the memory of the tile at
// `position` (in run order) into `output` at `offset`.
struct SliceTarget {
  std::size_t position = 0;
  std::size_t output = 0;
  std::size_t offset = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// The tiles to run, in physical order: the one requested, or every tile.
std::expected<std::vector<const package::TileImage*>, Error> tiles_to_run(const PackageFile& file,
                                                                          const RunRequest& request) {
  std::vector<const package::TileImage*> tiles;
  if (request.tile) {
    ZEQ_TRY_ASSIGN(const package::TileImage* tile, require_tile(file, *request.tile));
    tiles.push_back(tile);
  } else {
    for (const auto& tile : file.application.tiles) tiles.push_back(&tile);
    std::sort(tiles.begin(), tiles.end(),
              [](const auto* a, const auto* b) { return a->physical_tile < b->physical_tile; });
  }
  if (request.trace && tiles.size() != 1)
    return std::unexpected(make_error(fmt::format("--trace follows one tile: name it with --tile N ({} has {} tiles)",
                                                  file.path.string(), tiles.size())));
  return tiles;
}

// The outputs with room for their bytes (or the tiles that keep them from
// being read), and where each slice's bytes come from, in run order. Every
// output's slices count towards MAX_OUTPUT_BYTES, read or not, so whether a
// package can be run does not depend on --tile. Validation keeps every slice
// inside the window and below 2^32 bytes, and the total stops at the first
// output past the bound, so neither the sums nor the ends below can overflow.
std::expected<void, Error> plan_outputs(const package::Application& application,
                                        std::span<const package::TileImage* const> tiles, PackageRun& run,
                                        std::vector<SliceTarget>& targets) {
  std::uint64_t total = 0;
  for (const auto& binding : application.outputs) {
    for (const auto& slice : binding.slices) total += slice.size;
    if (total > MAX_OUTPUT_BYTES)
      return std::unexpected(
          make_error(fmt::format("output {} brings the outputs' bytes to {}, more than the {} that run reads",
                                 binding.name, total, MAX_OUTPUT_BYTES)));
  }
  // The tiles run in physical order, and physical numbers are unique.
  auto position = [tiles](std::uint32_t physical_tile) -> std::optional<std::size_t> {
    const auto at = std::lower_bound(tiles.begin(), tiles.end(), physical_tile,
                                     [](const auto* tile, std::uint32_t n) { return tile->physical_tile < n; });
    if (at == tiles.end() || (*at)->physical_tile != physical_tile) return std::nullopt;
    return static_cast<std::size_t>(at - tiles.begin());
  };
  for (std::size_t o = 0; o < application.outputs.size(); ++o) {
    const auto& binding = application.outputs[o];
    std::uint64_t size = 0;
    OutputValue value{&binding, std::nullopt, {}};
    for (const auto& slice : binding.slices) {
      if (const auto at = position(slice.tile))
        targets.push_back(
            {*at, o, static_cast<std::size_t>(size), slice.tile_address, static_cast<std::uint32_t>(slice.size)});
      else
        value.tiles_not_run.push_back(slice.tile);
      size += slice.size;
    }
    auto& missing = value.tiles_not_run;
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    if (missing.empty()) value.bytes.emplace(static_cast<std::size_t>(size));
    run.outputs.push_back(std::move(value));
  }
  return {};
}

// The slice targets of each tile: targets[first[at]] up to targets[first[at + 1]]
// are those of the tile at `at` in run order, in their plan order.
std::vector<std::size_t> group_by_tile(std::vector<SliceTarget>& targets, std::size_t tiles) {
  std::stable_sort(targets.begin(), targets.end(),
                   [](const SliceTarget& a, const SliceTarget& b) { return a.position < b.position; });
  std::vector<std::size_t> first(tiles + 1, targets.size());
  for (std::size_t i = targets.size(); i-- > 0;) first[targets[i].position] = i;
  for (std::size_t at = tiles; at-- > 0;) first[at] = std::min(first[at], first[at + 1]);
  return first;
}

// The emulator's input for a tile, keeping the memory its output slices occupy.
emulator::TileInput tile_input(const package::TileImage& tile, std::span<const SliceTarget> targets) {
  emulator::TileInput input;
  input.physical_tile = tile.physical_tile;
  input.entry_point = tile.entry_point;
  input.segments.reserve(tile.segments.size());
  for (const auto& segment : tile.segments)
    input.segments.push_back({segment.address, segment.data, segment.memory_size});
  for (const SliceTarget& target : targets) input.keep.push_back({target.address, target.size});
  merge_ranges(input.keep);
  return input;
}

// The outputs' bytes that a tile's result holds.
void copy_outputs(const emulator::TileResult& result, std::span<const SliceTarget> targets, PackageRun& run) {
  for (const SliceTarget& target : targets) {
    auto& bytes = run.outputs[target.output].bytes;
    if (!bytes) continue;
    const auto kept = emulator::read_memory(result, target.address, target.size);
    if (kept) std::copy(kept->begin(), kept->end(), bytes->begin() + static_cast<std::ptrdiff_t>(target.offset));
  }
}

// Counts a tile's end.
void count(const emulator::TileResult& end, TileCounts& counts) {
  ++counts.run;
  counts.parked += end.state == TileState::Parked;
  counts.trapped += end.state == TileState::Trapped;
  counts.step_limit += end.state == TileState::StepLimit;
  counts.steps += end.steps;
}

}  // namespace

// The processors this process may run on, as nproc counts them: a taskset or
// a container's cpuset can allow fewer than the machine has. Should the set
// not fit a cpu_set_t (over 1024 processors), the machine's count serves.
unsigned default_jobs() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<PackageRun, Error> run_package(const PackageFile& file, const RunRequest& request) {
  ZEQ_TRY_ASSIGN(const auto tiles, tiles_to_run(file, request));
  PackageRun run;
  std::vector<SliceTarget> targets;
  ZEQ_TRY(plan_outputs(file.application, tiles, run, targets));
  const std::vector<std::size_t> first = group_by_tile(targets, tiles.size());
  auto targets_of = [&](std::size_t at) {
    return std::span<const SliceTarget>(targets).subspan(first[at], first[at + 1] - first[at]);
  };

  std::vector<emulator::TileInput> inputs;
  inputs.reserve(tiles.size());
  for (std::size_t at = 0; at < tiles.size(); ++at) inputs.push_back(tile_input(*tiles[at], targets_of(at)));
  emulator::RunOptions options;
  options.max_steps = request.max_steps;
  options.memory = emulator::KeptMemory::Requested;
  options.threads = request.jobs;
  options.puts = emulator::KeptPuts::None;
  options.trace = request.trace;
  auto results = emulator::run_tiles(inputs, options);
  if (!results) return std::unexpected(with_context("run " + file.path.string(), chain(results.error())));
  for (std::size_t at = 0; at < results->size(); ++at) {
    emulator::TileResult& result = (*results)[at];
    copy_outputs(result, targets_of(at), run);
    count(result, run.counts);
    if (request.ends == KeptEnds::Every || result.state != TileState::Parked) {
      result.memory.clear();  // the outputs have what the run shows of it
      run.tiles.push_back(std::move(result));
    }
  }
  return run;
}

void write_run(Output& out, const PackageRun& run) {
  const TileCounts& counts = run.counts;
  out.print("Tiles run:              {}\n", counts.run);
  out.print("Parked:                 {}\n", counts.parked);
  out.print("Trapped:                {}\n", counts.trapped);
  out.print("Out of steps:           {}\n", counts.step_limit);
  out.print("Instructions executed:  {}\n", counts.steps);
  if (run.outputs.empty()) return;
  out.print("\nOutputs ({}):\n", run.outputs.size());
  for (const auto& output : run.outputs) {
    const auto& binding = *output.binding;
    out.print("  {}: {} {}", printable(binding.name), binding.dtype.empty() ? "(no dtype)" : printable(binding.dtype),
              format_shape(binding.shape));
    if (output.bytes) {
      out.write(" = ");
      write_value(out, output);
      out.write("\n");
    } else {
      out.print(" (not read: {} not run)\n", tiles_label(output.tiles_not_run));
    }
  }
}

void write_run_json(Output& out, const PackageRun& run, std::string_view file_name, std::size_t depth,
                    std::span<const std::optional<SymbolPlace>> pc_symbols) {
  JsonWriter json(out, depth);
  json.begin_document("run");
  json.key("file").value(file_name);
  json.key("tiles").begin_array();
  for (std::size_t i = 0; i < run.tiles.size(); ++i) {
    const emulator::TileResult& tile = run.tiles[i];
    json.begin_object();
    json.key("physical_tile").value(tile.physical_tile);
    json.key("state").value(emulator::state_name(tile.state));
    json.key("steps").value(tile.steps);
    json.key("pc").value(tile.pc);
    if (i < pc_symbols.size() && pc_symbols[i]) {
      json.key("symbol").begin_object();
      json.key("name").value(pc_symbols[i]->name);
      json.key("offset").value(pc_symbols[i]->offset);
      json.end_object();
    }
    json.key("reason").value(emulator::reason(tile));
    json.end_object();
  }
  json.end_array();
  json.key("outputs").begin_object();
  for (const auto& output : run.outputs) {
    json.key(output.binding->name);
    if (!output.bytes) {
      json.null();
      continue;
    }
    const std::vector<std::uint8_t>& bytes = *output.bytes;
    const bool words = as_words(output);
    const std::size_t step = words ? 4 : 1;
    json.begin_array();
    for (std::size_t i = 0; i < bytes.size(); i += step) json.value(words ? load_le32(bytes.data() + i) : bytes[i]);
    json.end_array();
  }
  json.end_object();
  json.end_document();
}

std::optional<Error> first_failure(const PackageRun& run) {
  for (const auto& tile : run.tiles) {
    if (tile.state == TileState::Parked) continue;
    const std::string word = tile.word ? fmt::format("word 0x{:08x} ({})", *tile.word, codegen::disassemble(*tile.word))
                                       : std::string("where there is no word");
    return make_error(
        fmt::format("tile {} {} at {}, {}", tile.physical_tile, state_text(tile.state), format_address(tile.pc), word),
        {emulator::reason(tile)});
  }
  return std::nullopt;
}

}  // namespace zeq::pkg
