// The ZEQ21 tile emulator: runs tile images instruction by instruction, so a
// package can be checked without the hardware.
//
// The machine, one tile:
//   - Memory: the tile memory window 0x4c000 up to (not including) 0xe8000,
//     zero-filled; each segment's data is placed at its address, and the rest
//     of its memory size stays zero. Registers m0..m15 start at 0; execution
//     starts at the tile image's entry point.
//   - setzi loads its 20-bit immediate; add adds its sign-extended 16-bit
//     immediate (modulo 2^32); shl shifts left (a count of 32 or more gives 0);
//     ld32/st32 address base + delta + 4 * word offset (modulo 2^32); br jumps
//     to the address in its register; brz jumps to its target when the
//     register is 0; call writes the address of the next word to its return
//     register and jumps; put records (special register, value) in the tile's
//     log (when the run keeps it) and changes nothing else.
//   - A tile is parked when a taken branch (br, brz) goes to its own address:
//     that is how the runtime ends. It traps on a word that does not decode, a
//     fetch, load or store outside the window, and an address that is not a
//     multiple of 4; and it stops at a step limit (default 1,000,000
//     instructions per tile).
//   - Tiles are independent, so run_tiles may run them on several threads,
//     up to as many as asked, but starts more than one only when the tiles'
//     work pays for them; the results are the same whatever the number.
//
// Steps count the instructions executed to the end: the branch that parks a
// tile counts, the instruction that traps does not, and a tile that reaches
// the step limit has executed exactly that many. The segments are those of a
// valid package: the package model's validation (Application::validate) keeps
// each inside the window with no more data than memory, and the emulator
// relies on it rather than checking again. A kept range outside the window is
// an EmulatorError, never a trap.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator_error.hpp"
#include "emulator/trace.hpp"

namespace zeq::emulator {

inline constexpr std::uint64_t DEFAULT_MAX_STEPS = 1'000'000;

// A loadable piece of a tile image, as a valid package has it. The data is
// borrowed: it must outlive the run.
struct TileSegment {
  std::uint32_t address = 0;
  std::span<const std::uint8_t> data;
  std::uint32_t memory_size = 0;  // at least data.size()
};

struct MemoryRange {
  std::uint32_t address = 0;
  std::uint32_t size = 0;

  friend bool operator==(const MemoryRange&, const MemoryRange&) = default;
};

struct TileInput {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::vector<TileSegment> segments;
  // With KeptMemory::Requested, the memory the result keeps (inside the window).
  std::vector<MemoryRange> keep;
};

// How much of a tile's memory its result keeps. The whole window is 624 KiB,
// so runs of many tiles keep only what they read (for example the output
// bindings' slices).
enum class KeptMemory { Window, Requested };

// Whether a result keeps every put the tile executed. A tile that loops on put
// would fill memory with records a caller may never look at.
enum class KeptPuts { All, None };

// What a trace callback wants after a step: the run goes on, or it ends there
// (its reader has gone away) and run_tiles returns Stopped.
enum class TraceFlow { Continue, Stop };

struct RunOptions {
  std::uint64_t max_steps = DEFAULT_MAX_STEPS;
  KeptMemory memory = KeptMemory::Window;
  KeptPuts puts = KeptPuts::All;
  // The most threads running tiles (0 counts as 1); run_tiles says how many
  // of them it starts.
  unsigned threads = 1;
  // Called after each executed instruction, on the thread running the tile.
  // With a trace the tiles run one after another, in input order.
  std::function<TraceFlow(const TraceStep&)> trace;
};

enum class TileState { Parked, Trapped, StepLimit };

// Why a tile stopped: the one way it parks, each way it traps, the step
// limit. reason() says it in words.
enum class StopCause : std::uint8_t {
  Parked,
  Undecodable,
  FetchOutside,
  FetchUnaligned,
  LoadOutside,
  LoadUnaligned,
  StoreOutside,
  StoreUnaligned,
  StepLimit,
};

// "parked", "trapped", "step_limit".
std::string_view state_name(TileState state);

// A copy of tile memory from `address` on.
struct MemoryCopy {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const MemoryCopy&, const MemoryCopy&) = default;
};

struct TileResult {
  std::uint32_t physical_tile = 0;
  TileState state = TileState::Trapped;
  std::uint64_t steps = 0;
  // Parked: the parking branch. Trapped: the instruction (or fetch) that
  // trapped. StepLimit: the next instruction, not executed.
  std::uint32_t pc = 0;
  // The word at pc when pc is a word address inside the window.
  std::optional<std::uint32_t> word;
  StopCause cause = StopCause::Undecodable;
  // The address a load or store that trapped tried to access.
  std::uint32_t data_address = 0;
  std::array<std::uint32_t, 16> registers{};
  std::vector<PutRecord> puts;  // in execution order; empty with KeptPuts::None
  // KeptMemory::Window: one copy of the whole window. Requested: one copy per
  // kept range, in the order of TileInput::keep.
  std::vector<MemoryCopy> memory;

  friend bool operator==(const TileResult&, const TileResult&) = default;
};

// Why the tile stopped, in words, e.g. "word 0x41800003 at 0x4c0a0 is not an
// instruction" or "parked by the branch to itself at 0x4c108".
std::string reason(const TileResult& result);

// Runs every tile to its end; one result per input, in input order. Kept
// ranges are checked before any tile runs, and the first bad one is the
// error. The calling thread starts running the tiles alone; after each one
// it starts other threads as threads_paid_for says, up to options.threads
// in all. The threads take the next tile from a shared counter, each on its
// own machine, and put its result in its place. A trace that says Stop ends
// the run with a Stopped error.
EmulatorResult<std::vector<TileResult>> run_tiles(std::span<const TileInput> inputs, const RunOptions& options = {});

// The instructions a thread must have to run to pay for itself: starting a
// thread and its machine costs about as much as running a tenth of them, so
// a thread started for fewer would slow the run down, and tiles that run
// long still get a thread each.
inline constexpr std::uint64_t THREAD_STEPS = std::uint64_t{1} << 20;

// How many threads a run should have going, the calling one included, when
// the calling thread has run `done` tiles (at least 1) in `steps`
// instructions and `left` tiles are still to be taken, with at most `most`:
// one for each THREAD_STEPS of the work left, estimated at the mean of the
// tiles run so far, at least 1, and no more than there are tiles left.
// Instructions are the work counted: loading and keeping memory cost no more
// than reading the package did. Used by run_tiles; declared for its tests.
std::size_t threads_paid_for(std::uint64_t steps, std::size_t done, std::size_t left, std::size_t most);

// The kept bytes [address, address + size) of a result, if one copy holds them all.
std::optional<std::span<const std::uint8_t>> read_memory(const TileResult& result, std::uint32_t address,
                                                         std::uint32_t size);

// The kept little-endian word at `address`.
std::optional<std::uint32_t> read_word(const TileResult& result, std::uint32_t address);

}  // namespace zeq::emulator
