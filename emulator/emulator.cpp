// The interpreter behind run_tiles.
//
// Speed: every word is decoded once. A code cache beside memory holds, per
// word address, the last word decoded there and its compact form; a fetch
// that finds a different word in memory (a store changed it, or another tile
// placed other code there) decodes it again. Because an entry depends only
// on its word, the cache never needs clearing: zero-filled, every entry is
// the (undecodable) word 0. A machine is reused for tile after tile on its
// thread (each thread keeps one): only the 64-byte blocks a tile wrote are
// zeroed again afterwards. A stop is recorded as its cause, and put
// in words only on demand.
#include "emulator/emulator.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "codegen/decoder.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/out_of_memory.hpp"

namespace zeq::emulator {
namespace {

constexpr std::uint32_t BASE = zeq21::TILE_MEMORY_BASE;
constexpr std::uint32_t END = zeq21::TILE_MEMORY_END;
constexpr std::uint32_t SIZE = zeq21::TILE_MEMORY_SIZE;
constexpr std::uint32_t WORDS = SIZE / 4;
// Written memory is tracked in 64-byte blocks, so zeroing what a short
// program wrote costs a few stores; a summary bit per bitmap word keeps the
// scan short.
constexpr std::uint32_t BLOCK_SHIFT = 6;
constexpr std::uint32_t BLOCK_SIZE = 1u << BLOCK_SHIFT;
constexpr std::uint32_t BLOCKS = SIZE / BLOCK_SIZE;
constexpr std::uint32_t BITMAP_WORDS = (BLOCKS + 63) / 64;
constexpr std::uint32_t SUMMARY_WORDS = (BITMAP_WORDS + 63) / 64;
static_assert(BASE % 4 == 0 && SIZE % BLOCK_SIZE == 0);

// --- the decoded form the interpreter runs ------------------------------------

enum class Kind : std::uint8_t { Undecodable = 0, Br, Put, Setzi, Add, Shl, Brz, Call, Ld32, St32 };

// All-zero bytes are the entry of word 0, which is not an instruction.
struct Op {
  std::uint32_t word = 0;
  // setzi value, add value sign-extended, shl count, brz/call target,
  // ld32/st32 byte offset (4 * word offset), put special register.
  std::uint32_t immediate = 0;
  Kind kind = Kind::Undecodable;
  std::uint8_t a = 0;  // operand registers in assembly order
  std::uint8_t b = 0;
  std::uint8_t c = 0;
};

Op make_op(std::uint32_t word) {
  Op op;
  op.word = word;
  const auto instruction = codegen::decode(word);
  if (!instruction) return op;
  op.a = instruction->registers[0];
  op.b = instruction->registers[1];
  op.c = instruction->registers[2];
  op.immediate = static_cast<std::uint32_t>(instruction->immediate);
  switch (instruction->form) {
    case codegen::Form::Br:
      op.kind = Kind::Br;
      break;
    case codegen::Form::Put:
      op.kind = Kind::Put;
      break;
    case codegen::Form::Setzi:
      op.kind = Kind::Setzi;
      break;
    case codegen::Form::Add:
      op.kind = Kind::Add;
      break;
    case codegen::Form::Shl:
      op.kind = Kind::Shl;
      break;
    case codegen::Form::Brz:
      op.kind = Kind::Brz;
      break;
    case codegen::Form::Call:
      op.kind = Kind::Call;
      break;
    case codegen::Form::Ld32:
      op.kind = Kind::Ld32;
      op.immediate *= 4;
      break;
    case codegen::Form::St32:
      op.kind = Kind::St32;
      op.immediate *= 4;
      break;
  }
  return op;
}

// --- zero-filled host buffers ---------------------------------------------------

// calloc: fresh large blocks come straight from the kernel as zero pages, so
// a machine costs only the pages a tile touches. A host without the memory
// is out of memory as with any other allocation (support/out_of_memory.hpp).
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], Free>;

template <typename T>
Buffer<T> zeroed(std::size_t count) {
  auto* block = static_cast<T*>(std::calloc(count, sizeof(T)));
  if (!block) out_of_memory();
  return Buffer<T>(block);
}

std::unexpected<EmulatorError> input_error(std::string message) {
  return std::unexpected(EmulatorError{EmulatorErrorKind::Input, std::move(message)});
}

bool inside_window(std::uint64_t address, std::uint64_t size) { return address >= BASE && address + size <= END; }

// The segments come from a valid package; the kept ranges are the caller's.
EmulatorResult<void> check_kept(const TileInput& input) {
  for (const auto& range : input.keep) {
    if (!inside_window(range.address, range.size))
      return input_error(fmt::format("tile {}: kept range 0x{:x}..0x{:x} lies outside the tile memory window",
                                     input.physical_tile, range.address, std::uint64_t{range.address} + range.size));
  }
  return {};
}

EmulatorError stopped(const TileResult& result) {
  return EmulatorError{EmulatorErrorKind::Stopped,
                       fmt::format("the trace ended the run on tile {} after {} {}", result.physical_tile, result.steps,
                                   result.steps == 1 ? "instruction" : "instructions")};
}

// --- one tile's machine ---------------------------------------------------------

class Machine {
 public:
  static Machine create() {
    Machine machine;
    machine.memory_ = zeroed<std::uint8_t>(SIZE);
    machine.code_ = zeroed<Op>(WORDS);
    return machine;
  }

  // Runs a checked input into `result`; leaves the machine zeroed for the
  // next one. Stop when the trace ended the run.
  TraceFlow run(const TileInput& input, const RunOptions& options, TileResult& result) {
    load(input);
    result.physical_tile = input.physical_tile;
    result.word.reset();
    result.data_address = 0;
    result.puts.clear();
    const TraceFlow flow =
        options.trace ? execute<true>(input, options, result) : execute<false>(input, options, result);
    const std::uint32_t offset = result.pc - BASE;
    if (offset < SIZE && result.pc % 4 == 0) result.word = load_le32(memory_.get() + offset);
    keep(input, options.memory, result);
    clear();
    return flow;
  }

 private:
  void mark_block(std::uint32_t block) {
    dirty_[block / 64] |= std::uint64_t{1} << (block % 64);
    summary_[block / 4096] |= std::uint64_t{1} << (block / 64 % 64);
  }

  void mark(std::uint32_t offset, std::size_t size) {
    if (size == 0) return;
    const std::uint32_t last = static_cast<std::uint32_t>(offset + size - 1) >> BLOCK_SHIFT;
    for (std::uint32_t block = offset >> BLOCK_SHIFT; block <= last; ++block) mark_block(block);
  }

  void load(const TileInput& input) {
    for (const auto& segment : input.segments) {
      if (segment.data.empty()) continue;
      const std::uint32_t offset = segment.address - BASE;
      std::memcpy(memory_.get() + offset, segment.data.data(), segment.data.size());
      mark(offset, segment.data.size());
    }
  }

  void keep(const TileInput& input, KeptMemory kept, TileResult& result) const {
    const std::uint8_t* memory = memory_.get();
    if (kept == KeptMemory::Window) {
      result.memory.resize(1);
      result.memory[0].address = BASE;
      result.memory[0].bytes.assign(memory, memory + SIZE);
      return;
    }
    result.memory.resize(input.keep.size());
    for (std::size_t i = 0; i < input.keep.size(); ++i) {
      const auto& range = input.keep[i];
      const std::uint8_t* first = memory + (range.address - BASE);
      result.memory[i].address = range.address;
      result.memory[i].bytes.assign(first, first + range.size);
    }
  }

  void clear() {
    for (std::uint32_t s = 0; s < SUMMARY_WORDS; ++s) {
      for (std::uint64_t words = summary_[s]; words != 0; words &= words - 1) {
        const std::uint32_t i = s * 64 + static_cast<std::uint32_t>(__builtin_ctzll(words));
        for (std::uint64_t bits = dirty_[i]; bits != 0; bits &= bits - 1) {
          const std::uint32_t block = i * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
          std::memset(memory_.get() + (block << BLOCK_SHIFT), 0, BLOCK_SIZE);
        }
        dirty_[i] = 0;
      }
      summary_[s] = 0;
    }
  }

  template <bool Tracing>
  TraceFlow execute(const TileInput& input, const RunOptions& options, TileResult& result);

  Buffer<std::uint8_t> memory_;
  Buffer<Op> code_;
  std::array<std::uint64_t, BITMAP_WORDS> dirty_{};
  std::array<std::uint64_t, SUMMARY_WORDS> summary_{};
};

// Stands in for the trace record when nothing is traced.
struct Untraced {};

template <bool Tracing>
TraceFlow Machine::execute(const TileInput& input, const RunOptions& options, TileResult& result) {
  std::uint8_t* const memory = memory_.get();
  Op* const code = code_.get();
  const std::uint64_t max_steps = options.max_steps;
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = input.entry_point;
  std::uint64_t steps = 0;
  const bool keep_puts = options.puts == KeptPuts::All;
  TraceFlow flow = TraceFlow::Continue;

  auto stop = [&](StopCause cause, std::uint32_t data_address = 0) {
    result.cause = cause;
    result.data_address = data_address;
    result.state = cause == StopCause::Parked      ? TileState::Parked
                   : cause == StopCause::StepLimit ? TileState::StepLimit
                                                   : TileState::Trapped;
  };

  for (;;) {
    if (steps == max_steps) {
      stop(StopCause::StepLimit);
      break;
    }
    const std::uint32_t offset = pc - BASE;
    if (offset >= SIZE) {
      stop(StopCause::FetchOutside);
      break;
    }
    if (pc % 4 != 0) {
      stop(StopCause::FetchUnaligned);
      break;
    }
    const std::uint32_t word = load_le32(memory + offset);
    Op& op = code[offset / 4];
    if (op.word != word) op = make_op(word);

    std::uint32_t next = pc + 4;
    [[maybe_unused]] std::conditional_t<Tracing, TraceStep, Untraced> step;
    if constexpr (Tracing) {
      step.physical_tile = input.physical_tile;
      step.step = steps;
      step.pc = pc;
      step.word = word;
    }
    switch (op.kind) {
      case Kind::Undecodable:
        stop(StopCause::Undecodable);
        goto done;
      case Kind::Setzi:
        m[op.a] = op.immediate;
        if constexpr (Tracing) step.register_write = RegisterWrite{op.a, m[op.a]};
        break;
      case Kind::Add:
        m[op.a] = m[op.b] + op.immediate;
        if constexpr (Tracing) step.register_write = RegisterWrite{op.a, m[op.a]};
        break;
      case Kind::Shl:
        m[op.a] = op.immediate >= 32 ? 0 : m[op.b] << op.immediate;
        if constexpr (Tracing) step.register_write = RegisterWrite{op.a, m[op.a]};
        break;
      case Kind::Ld32: {
        const std::uint32_t address = m[op.b] + m[op.c] + op.immediate;
        const std::uint32_t at = address - BASE;
        if (at >= SIZE) {
          stop(StopCause::LoadOutside, address);
          goto done;
        }
        if (address % 4 != 0) {
          stop(StopCause::LoadUnaligned, address);
          goto done;
        }
        m[op.a] = load_le32(memory + at);
        if constexpr (Tracing) step.register_write = RegisterWrite{op.a, m[op.a]};
        break;
      }
      case Kind::St32: {
        const std::uint32_t address = m[op.b] + m[op.c] + op.immediate;
        const std::uint32_t at = address - BASE;
        if (at >= SIZE) {
          stop(StopCause::StoreOutside, address);
          goto done;
        }
        if (address % 4 != 0) {
          stop(StopCause::StoreUnaligned, address);
          goto done;
        }
        store_le32(memory + at, m[op.a]);
        mark_block(at >> BLOCK_SHIFT);
        if constexpr (Tracing) step.store = MemoryWrite{address, m[op.a]};
        break;
      }
      case Kind::Br:
        next = m[op.a];
        break;
      case Kind::Brz:
        if (m[op.a] == 0) next = op.immediate;
        break;
      case Kind::Call:
        m[op.a] = pc + 4;
        next = op.immediate;
        if constexpr (Tracing) step.register_write = RegisterWrite{op.a, m[op.a]};
        break;
      case Kind::Put:
        if (keep_puts) result.puts.push_back({static_cast<std::uint8_t>(op.immediate), m[op.a]});
        if constexpr (Tracing) step.put = PutRecord{static_cast<std::uint8_t>(op.immediate), m[op.a]};
        break;
    }
    ++steps;
    if constexpr (Tracing) {
      step.instruction = *codegen::decode(word);
      step.next_pc = next;
      flow = options.trace(step);
    }
    // Only br and brz can come back to their own address (call targets
    // itself only by looping forever through its return register).
    if (next == pc && op.kind != Kind::Call) {
      stop(StopCause::Parked);
      break;
    }
    pc = next;
    if constexpr (Tracing) {
      if (flow == TraceFlow::Stop) break;
    }
  }
done:
  result.steps = steps;
  result.pc = pc;
  result.registers = m;
  return flow;
}

// This thread's machine. Each thread keeps one, which saves mapping and
// faulting in fresh memory for every call.
struct ThreadMachine {
  std::optional<Machine> kept;
  bool busy = false;
};

ThreadMachine& thread_machine() {
  thread_local ThreadMachine machine;
  return machine;
}

// Runs `body` on this thread's machine. A trace callback that runs tiles
// itself finds the machine busy and gets a fresh one; should a callback
// throw, the half-used machine is dropped.
template <typename Body>
void with_machine(Body&& body) {
  ThreadMachine& mine = thread_machine();
  if (mine.busy) {
    Machine fresh = Machine::create();
    body(fresh);
    return;
  }
  if (!mine.kept) mine.kept.emplace(Machine::create());
  struct Claim {
    ThreadMachine& mine;
    int exceptions = std::uncaught_exceptions();
    explicit Claim(ThreadMachine& m) : mine(m) { mine.busy = true; }
    ~Claim() {
      if (std::uncaught_exceptions() > exceptions) mine.kept.reset();
      mine.busy = false;
    }
  } claim(mine);
  body(*mine.kept);
}

}  // namespace

std::string_view state_name(TileState state) {
  switch (state) {
    case TileState::Parked:
      return "parked";
    case TileState::Trapped:
      break;
    case TileState::StepLimit:
      return "step_limit";
  }
  return "trapped";
}

std::string reason(const TileResult& result) {
  const std::uint32_t pc = result.pc;
  const std::uint32_t address = result.data_address;
  switch (result.cause) {
    case StopCause::Parked:
      return fmt::format("parked by the branch to itself at {}", format_address(pc));
    case StopCause::Undecodable:
      return fmt::format("word 0x{:08x} at {} is not an instruction", result.word.value_or(0), format_address(pc));
    case StopCause::FetchOutside:
      return fmt::format("fetch from {} outside the tile memory window", format_address(pc));
    case StopCause::FetchUnaligned:
      return fmt::format("fetch from {}, which is not a multiple of 4", format_address(pc));
    case StopCause::LoadOutside:
      return fmt::format("ld32 from {} outside the tile memory window", format_address(address));
    case StopCause::LoadUnaligned:
      return fmt::format("ld32 from {}, which is not a multiple of 4", format_address(address));
    case StopCause::StoreOutside:
      return fmt::format("st32 to {} outside the tile memory window", format_address(address));
    case StopCause::StoreUnaligned:
      return fmt::format("st32 to {}, which is not a multiple of 4", format_address(address));
    case StopCause::StepLimit:
      break;
  }
  return fmt::format("step limit of {} {} reached", result.steps, result.steps == 1 ? "instruction" : "instructions");
}

std::size_t threads_paid_for(std::uint64_t steps, std::size_t done, std::size_t left, std::size_t most) {
  std::uint64_t work = 0;  // the steps left, saturating: only its size matters
  if (__builtin_mul_overflow(steps / std::max<std::size_t>(done, 1), std::uint64_t{left}, &work)) work = UINT64_MAX;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({work / THREAD_STEPS, most, left})));
}

EmulatorResult<std::vector<TileResult>> run_tiles(std::span<const TileInput> inputs, const RunOptions& options) {
  for (const auto& input : inputs) ZEQ_TRY(check_kept(input));
  // A trace is called in input order, never concurrently.
  const std::size_t most =
      options.trace ? 1 : std::clamp<std::size_t>(options.threads, 1, std::max<std::size_t>(inputs.size(), 1));

  std::vector<TileResult> results(inputs.size());
  std::atomic<std::size_t> next = 0;
  std::optional<EmulatorError> stopped_by;  // only with a trace, so on this one thread
  auto help = [&] {
    // A thread that starts after every tile is taken makes no machine.
    if (next.load() >= inputs.size()) return;
    with_machine([&](Machine& machine) {
      for (std::size_t i = next++; i < inputs.size(); i = next++) machine.run(inputs[i], options, results[i]);
    });
  };
  // Joined however this thread leaves: running out of memory here leaves as
  // std::bad_alloc once the helpers are done (on a helper, it ends the
  // process, support/out_of_memory.hpp).
  std::vector<std::jthread> helpers;
  helpers.reserve(most - 1);  // before any starts: emplace_back then only starts them
  bool can_start = most > 1;
  // The calling thread's tiles so far and their instructions (saturating).
  std::size_t done = 0;
  std::uint64_t steps = 0;
  try {
    with_machine([&](Machine& machine) {
      for (std::size_t i = next++; i < inputs.size(); i = next++) {
        if (machine.run(inputs[i], options, results[i]) == TraceFlow::Stop) {
          stopped_by = stopped(results[i]);
          break;
        }
        ++done;
        if (__builtin_add_overflow(steps, results[i].steps, &steps)) steps = UINT64_MAX;
        if (!can_start) continue;
        const std::size_t left = inputs.size() - std::min(inputs.size(), next.load());
        const std::size_t wanted = threads_paid_for(steps, done, left, most);
        while (helpers.size() + 1 < wanted) {
          try {
            helpers.emplace_back(help);
          } catch (const std::system_error&) {
            can_start = false;  // fewer threads: the ones running, and this one, do the rest
            break;
          }
        }
        if (helpers.size() + 1 == most) can_start = false;
      }
    });
  } catch (...) {
    next = inputs.size();  // the helpers take no further tile before they are joined
    throw;
  }
  helpers.clear();
  if (stopped_by) return std::unexpected(std::move(*stopped_by));
  return results;
}

std::optional<std::span<const std::uint8_t>> read_memory(const TileResult& result, std::uint32_t address,
                                                         std::uint32_t size) {
  for (const auto& copy : result.memory) {
    const std::uint64_t copy_end = std::uint64_t{copy.address} + copy.bytes.size();
    if (address >= copy.address && std::uint64_t{address} + size <= copy_end)
      return std::span<const std::uint8_t>(copy.bytes).subspan(address - copy.address, size);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> read_word(const TileResult& result, std::uint32_t address) {
  const auto bytes = read_memory(result, address, 4);
  if (!bytes) return std::nullopt;
  return load_le32(bytes->data());
}

}  // namespace zeq::emulator
