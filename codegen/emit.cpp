// Program emission: builds the control program of one tile, which runs the
// host phases, the optional invocation loop with its counter slot, kernel
// invocations, exchange rows and cycle samples, and ends by jumping to the
// runtime's completion routine.
#include "codegen/emit.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::codegen {
namespace {

// A row beginning with this word does not take part in the exchange; it is
// still called, but without the barrier in front.
constexpr std::uint32_t INACTIVE_ROW_MARKER = 0x40C00000;
constexpr std::size_t EXCHANGE_ROW_WORDS = 9;
// Marks the start of an exchange step for the tile's exchange hardware.
constexpr std::uint32_t EXCHANGE_SYNC_WORD = 0x41800003;

// Kernel inputs and arguments go to m3..m9, so seven values at most.
constexpr std::size_t KERNEL_VALUE_REGISTERS = 7;
constexpr std::uint8_t FIRST_KERNEL_VALUE_REGISTER = 3;

// Registers of the calling convention between generated code and runtime.
constexpr std::uint8_t M0 = 0;
constexpr std::uint8_t ARG0 = 2;  // first argument register, m2
constexpr std::uint8_t ARG1 = 3;
constexpr std::uint8_t ARG2 = 4;
constexpr std::uint8_t BARRIER_RETURN = 7;
constexpr std::uint8_t PREAMBLE_SCRATCH = 8;
constexpr std::uint8_t HOST_RETURN = 9;
constexpr std::uint8_t CALL_RETURN = 10;
constexpr std::uint8_t STACK = 11;
constexpr std::uint8_t DELTA = 15;

// The invocation counter lives in an 8-byte slot carved below m11.
constexpr std::int32_t COUNTER_SLOT_BYTES = 8;
constexpr std::uint16_t COUNTER_OFFSET = 0;

// Special registers that the exchange preamble initialises.
constexpr std::uint8_t SPECIAL_EXCHANGE_A7 = 0xA7;
constexpr std::uint8_t SPECIAL_EXCHANGE_A4 = 0xA4;
constexpr std::uint8_t SPECIAL_EXCHANGE_A6 = 0xA6;

std::unexpected<CodegenError> fail(std::string message) { return std::unexpected(invalid(std::move(message))); }

// An empty row counts as active; validation rejects it before it matters.
bool active_row(const std::vector<std::uint32_t>& row) { return row.empty() || row.front() != INACTIVE_ROW_MARKER; }

CodegenResult<void> sample_if(TileCode& code, const SymbolMap& symbols, const std::optional<std::uint32_t>& address) {
  if (!address) return {};
  return emit_cycle_sample(code, symbols, *address);
}

CodegenResult<void> exchange_preamble(TileCode& code) {
  ZEQ_TRY(code.put_special(SPECIAL_EXCHANGE_A7, DELTA));
  ZEQ_TRY(code.put_special(SPECIAL_EXCHANGE_A4, DELTA));
  ZEQ_TRY(code.setzi(PREAMBLE_SCRATCH, 1));
  return code.put_special(SPECIAL_EXCHANGE_A6, PREAMBLE_SCRATCH);
}

CodegenResult<void> emit_exchange(TileCode& code, const SymbolMap& symbols, const ExchangeStep& step,
                                  const std::optional<std::uint32_t>& worker_barrier,
                                  std::vector<PlacedExchangeRow>& rows) {
  ZEQ_TRY(sample_if(code, symbols, step.profile.before));
  code.instruction(EXCHANGE_SYNC_WORD);
  if (active_row(step.row)) {
    // Resolved up front whenever some row is active, so present here.
    if (!worker_barrier) return fail(fmt::format("missing runtime symbol {}", zeq21::WORKER_BARRIER_SYMBOL));
    ZEQ_TRY(code.call(*worker_barrier, BARRIER_RETURN));
  }
  ZEQ_TRY(code.call(step.address, CALL_RETURN));
  ZEQ_TRY(sample_if(code, symbols, step.profile.after));
  rows.push_back(PlacedExchangeRow{step.address, step.row});
  return {};
}

CodegenResult<void> emit_step(TileCode& code, const SymbolMap& symbols, std::uint16_t tile, const TileStep& step,
                              const std::optional<std::uint32_t>& worker_barrier,
                              std::vector<PlacedExchangeRow>& rows) {
  if (const auto* exchange = std::get_if<ExchangeStep>(&step))
    return emit_exchange(code, symbols, *exchange, worker_barrier, rows);
  const auto& compute = std::get<ComputeStep>(step);
  ZEQ_TRY(sample_if(code, symbols, compute.profile.before));
  ZEQ_TRY(emit_compute(code, tile, compute, symbols));
  return sample_if(code, symbols, compute.profile.after);
}

CodegenResult<void> loop_prologue(TileCode& code, std::uint32_t invocations) {
  ZEQ_TRY(code.add_immediate(STACK, STACK, -COUNTER_SLOT_BYTES));
  ZEQ_TRY(code.setzi(M0, invocations));
  return code.st32(M0, STACK, DELTA, COUNTER_OFFSET);
}

// Decrements the counter, leaves the loop when it reaches 0 and otherwise
// jumps back to the loop head. The exit branch points past the back jump,
// whose length is only known once it is appended, so the branch is
// appended as a placeholder and patched afterwards.
CodegenResult<void> loop_epilogue(TileCode& code, std::uint32_t code_address, std::uint32_t invocation_start) {
  ZEQ_TRY(code.ld32(M0, STACK, DELTA, COUNTER_OFFSET));
  ZEQ_TRY(code.add_immediate(M0, M0, -1));
  ZEQ_TRY(code.st32(M0, STACK, DELTA, COUNTER_OFFSET));
  const std::size_t done_branch = code.words.size();
  ZEQ_TRY(code.brz(M0, 0));
  ZEQ_TRY(code.jump(invocation_start));
  ZEQ_TRY_ASSIGN(const std::uint32_t done, code.address(code_address));
  // The encoder's error becomes ours explicitly, as TileCode's appends do.
  const Word patched = encode_brz_m_immediate(M0, done);
  if (!patched) return std::unexpected(CodegenError::from(patched.error()));
  code.words[done_branch] = *patched;
  return code.add_immediate(STACK, STACK, COUNTER_SLOT_BYTES);
}

CodegenResult<std::vector<std::uint8_t>> serialise(const std::vector<std::uint32_t>& words) {
  std::size_t length = 0;
  if (__builtin_mul_overflow(words.size(), std::size_t{4}, &length)) return fail("generated code size overflow");
  return le32_bytes(words);
}

CodegenResult<std::uint32_t> group_size(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return fail("host run overflow");
  return static_cast<std::uint32_t>(size);
}

}  // namespace

CodegenResult<void> validate(const TileProgram& program) {
  for (const auto& step : program.steps) {
    if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
      if (exchange->address % 4 != 0) return fail("exchange row address is not word aligned");
      if (exchange->row.size() != EXCHANGE_ROW_WORDS)
        return fail(fmt::format("exchange row has {} words, expected {}", exchange->row.size(), EXCHANGE_ROW_WORDS));
      continue;
    }
    const auto& compute = std::get<ComputeStep>(step);
    if (compute.symbol.empty()) return fail("compute symbol is empty");
    // Saturates instead of wrapping: a count past the range still exceeds the limit.
    std::size_t values = 0;
    if (__builtin_add_overflow(compute.input_addresses.size(), compute.arguments.size(), &values))
      values = std::numeric_limits<std::size_t>::max();
    if (compute.input_addresses.empty() || values > KERNEL_VALUE_REGISTERS)
      return fail(fmt::format("kernel {} needs {} input/argument registers; 1..={} are supported", compute.symbol,
                              values, KERNEL_VALUE_REGISTERS));
  }
  return {};
}

CodegenResult<std::uint32_t> symbol(const SymbolMap& symbols, const std::string& name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) return fail(fmt::format("missing runtime symbol {}", name));
  return found->second;
}

bool active_exchange(const TileStep& step) {
  const auto* exchange = std::get_if<ExchangeStep>(&step);
  return exchange && active_row(exchange->row);
}

CodegenResult<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, const std::vector<HostPhase>& phases) {
  if (phases.empty()) return {};
  const auto is_active = [](const HostPhase& p) { return p.active; };
  // Both routines are resolved before the first word so that a missing one
  // leaves the list unstarted.
  std::uint32_t repeat_call = 0;
  std::uint32_t host_run = 0;
  if (!std::all_of(phases.begin(), phases.end(), is_active)) {
    ZEQ_TRY_ASSIGN(repeat_call, symbol(symbols, std::string(zeq21::REPEAT_CALL_SYMBOL)));
  }
  if (std::any_of(phases.begin(), phases.end(), is_active)) {
    ZEQ_TRY_ASSIGN(host_run, symbol(symbols, std::string(zeq21::HOST_RUN_SYMBOL)));
  }

  std::size_t start = 0;
  while (start < phases.size()) {
    const HostPhase& head = phases[start];
    std::size_t end = start + 1;
    if (head.active) {
      // Active phases share one host-run call only while they run the same code.
      while (end < phases.size() && phases[end].active && phases[end].address == head.address) ++end;
    } else {
      while (end < phases.size() && !phases[end].active) ++end;
    }
    ZEQ_TRY_ASSIGN(const std::uint32_t size, group_size(end - start));
    ZEQ_TRY(code.setzi(ARG0, size));
    if (head.active) {
      if (!head.run_table) return fail("active host phase has no run table");
      ZEQ_TRY(code.setzi(ARG1, *head.run_table));
      ZEQ_TRY(code.setzi(ARG2, head.address));
      ZEQ_TRY(code.call(host_run, HOST_RETURN));
    } else {
      ZEQ_TRY(code.setzi(ARG1, head.address));
      ZEQ_TRY(code.call(repeat_call, HOST_RETURN));
    }
    start = end;
  }
  return {};
}

CodegenResult<void> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& step,
                                 const SymbolMap& symbols) {
  constexpr std::size_t U8_MAX = std::numeric_limits<std::uint8_t>::max();
  if (step.input_addresses.size() > U8_MAX) return fail("kernel input count exceeds u8");
  const auto inputs = static_cast<std::uint8_t>(step.input_addresses.size());
  std::uint8_t argument_base = 0;
  if (__builtin_add_overflow(FIRST_KERNEL_VALUE_REGISTER, inputs, &argument_base))
    return fail("kernel input register overflow");

  ZEQ_TRY(code.setzi(ARG0, step.output_address));
  for (std::size_t index = 0; index < step.input_addresses.size(); ++index) {
    std::uint8_t reg = 0;
    if (index > U8_MAX || __builtin_add_overflow(FIRST_KERNEL_VALUE_REGISTER, static_cast<std::uint8_t>(index), &reg))
      return fail("kernel input count exceeds u8");
    ZEQ_TRY(code.setzi(reg, step.input_addresses[index]));
  }
  for (std::size_t index = 0; index < step.arguments.size(); ++index) {
    std::uint8_t reg = 0;
    if (index > U8_MAX || __builtin_add_overflow(argument_base, static_cast<std::uint8_t>(index), &reg))
      return fail("kernel argument count exceeds u8");
    ZEQ_TRY(code.setzi(reg, step.arguments[index]));
  }

  const auto kernel = symbols.find(step.symbol);
  if (kernel == symbols.end())
    return fail(fmt::format("tile {} references missing kernel symbol {}", tile, step.symbol));
  return code.call(kernel->second, CALL_RETURN);
}

CodegenResult<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address) {
  ZEQ_TRY(code.setzi(ARG0, address));
  ZEQ_TRY_ASSIGN(const std::uint32_t routine, symbol(symbols, std::string(zeq21::SAMPLE_CYCLE_SYMBOL)));
  return code.call(routine, CALL_RETURN);
}

CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolMap& symbols, const HostProgram& host,
                                     const CodegenOptions& options) {
  if (options.invocations == 0) return fail("invocation count must be nonzero");
  ZEQ_TRY(validate(program));
  ZEQ_TRY_ASSIGN(const std::uint32_t complete, symbol(symbols, std::string(zeq21::COMPLETE_SYMBOL)));

  TileCode code;
  std::vector<PlacedExchangeRow> rows;
  const bool looped = options.invocations > 1;

  ZEQ_TRY(emit_host_phases(code, symbols, host.initialize));
  if (looped) ZEQ_TRY(loop_prologue(code, options.invocations));
  // The loop head is taken even without a loop, so its overflow is reported alike.
  ZEQ_TRY_ASSIGN(const std::uint32_t invocation_start, code.address(options.code_address));

  ZEQ_TRY(emit_host_phases(code, symbols, host.inputs));
  const bool exchanges = std::any_of(program.steps.begin(), program.steps.end(), active_exchange);
  if (exchanges) ZEQ_TRY(exchange_preamble(code));
  ZEQ_TRY(sample_if(code, symbols, options.initial_profile_address));
  std::optional<std::uint32_t> worker_barrier;
  if (exchanges) {
    ZEQ_TRY_ASSIGN(worker_barrier, symbol(symbols, std::string(zeq21::WORKER_BARRIER_SYMBOL)));
  }
  for (const auto& step : program.steps) ZEQ_TRY(emit_step(code, symbols, program.tile, step, worker_barrier, rows));
  ZEQ_TRY(sample_if(code, symbols, options.final_profile_address));
  ZEQ_TRY(emit_host_phases(code, symbols, host.outputs));
  if (looped) ZEQ_TRY(loop_epilogue(code, options.code_address, invocation_start));
  ZEQ_TRY(code.jump(complete));

  ZEQ_TRY_ASSIGN(auto bytes, serialise(code.words));
  return GeneratedProgram{std::move(bytes), std::move(rows)};
}

}  // namespace zeq::codegen
