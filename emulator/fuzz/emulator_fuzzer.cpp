// libFuzzer target for the tile emulator: builds one tile image from the
// bytes (entry point, step limit, up to four segments of raw or instruction-
// shaped words, kept ranges), validates it as the package model does, and
// runs it when it is valid, as zeq-pkg runs only packages that passed that
// validation. An input error is fine when a kept range lies outside the
// window; anything else must run to an end within its step limit and
// satisfy the machine's invariants. A crash, a sanitizer report, a hang or a
// broken invariant is a finding.
//
// Invariants checked on every run:
//   - steps never exceed the limit; a tile at the limit has used all of it;
//   - a parked tile stands on a br or brz that goes to its own address;
//   - `word` is present exactly when pc is a word address in the window;
//   - kept memory matches the request (the whole window, or each range);
//   - the same tile run again with the trace on, and on two threads next to
//     a copy of itself, gives the same result, and the trace has one record
//     per step.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "codegen/decoder.hpp"
#include "codegen/instruction.hpp"
#include "device/zeq21.hpp"
#include "emulator/emulator.hpp"
#include "package/application.hpp"
#include "support/bytes.hpp"

namespace {

namespace emu = zeq::emulator;
namespace codegen = zeq::codegen;
namespace zeq21 = zeq::zeq21;

constexpr std::uint32_t BASE = zeq21::TILE_MEMORY_BASE;
constexpr std::uint32_t END = zeq21::TILE_MEMORY_END;
constexpr std::uint32_t MAX_STEPS = 20000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "emulator_fuzzer: invariant broken: %s\n", what);
  __builtin_trap();
}

void expect(bool condition, const char* what) {
  if (!condition) fail(what);
}

// An address: mostly a word address inside the window, sometimes any value.
std::uint32_t address(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in.ConsumeIntegral<std::uint32_t>();
    case 1:
      return BASE + in.ConsumeIntegralInRange<std::uint32_t>(0, END - BASE);
    default:
      return BASE + 4 * in.ConsumeIntegralInRange<std::uint32_t>(0, (END - BASE) / 4 - 1);
  }
}

// Segment bytes: raw, or words made instruction-shaped (a form's base word
// with random operand bits) so that programs run for a while.
std::vector<std::uint8_t> segment_data(FuzzedDataProvider& in, std::size_t length) {
  const bool shaped = in.ConsumeBool();
  std::vector<std::uint8_t> data = in.ConsumeBytes<std::uint8_t>(length);
  if (!shaped) return data;
  const auto& forms = codegen::forms();
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    const std::uint32_t raw = zeq::load_le32(&data[i]);
    const auto& form = forms[(raw >> 24) % forms.size()];
    zeq::store_le32(&data[i], form.base | (raw & codegen::operand_mask(form)));
  }
  return data;
}

// The kept ranges the emulator accepts, read independently of it.
bool keepable(const emu::TileInput& input) {
  for (const auto& r : input.keep) {
    if (r.address < BASE || std::uint64_t{r.address} + r.size > END) return false;
  }
  return true;
}

// One tile through run_tiles.
zeq::emulator::EmulatorResult<emu::TileResult> run_tile(const emu::TileInput& input, const emu::RunOptions& options) {
  auto results = emu::run_tiles(std::span(&input, 1), options);
  if (!results) return std::unexpected(results.error());
  expect(results->size() == 1, "one input, not one result");
  return std::move(results->front());
}

void check_result(const emu::TileResult& result, const emu::TileInput& input, const emu::RunOptions& options) {
  expect(result.physical_tile == input.physical_tile, "result names another tile");
  expect(result.steps <= options.max_steps, "steps beyond the limit");
  expect(!emu::reason(result).empty(), "no reason given");
  if (result.state == emu::TileState::StepLimit) {
    expect(result.steps == options.max_steps, "step limit before the limit");
  }
  const bool word_address = result.pc >= BASE && result.pc < END && result.pc % 4 == 0;
  expect(result.word.has_value() == word_address, "word at pc present when it cannot be, or absent");
  if (result.state == emu::TileState::Parked) {
    expect(result.word.has_value(), "parked outside the window");
    const auto instruction = codegen::decode(*result.word);
    expect(instruction.has_value(), "parked on a word that is no instruction");
    if (instruction->form == codegen::Form::Br) {
      expect(result.registers[instruction->registers[0]] == result.pc, "br parked elsewhere");
    } else {
      expect(instruction->form == codegen::Form::Brz, "parked on neither br nor brz");
      expect(static_cast<std::uint32_t>(instruction->immediate) == result.pc, "brz parked elsewhere");
      expect(result.registers[instruction->registers[0]] == 0, "brz parked on a nonzero register");
    }
  }
  if (options.memory == emu::KeptMemory::Window) {
    expect(result.memory.size() == 1 && result.memory[0].address == BASE &&
               result.memory[0].bytes.size() == zeq21::TILE_MEMORY_SIZE,
           "the window is not kept whole");
  } else {
    expect(result.memory.size() == input.keep.size(), "kept ranges missing");
    for (std::size_t i = 0; i < input.keep.size(); ++i) {
      expect(result.memory[i].address == input.keep[i].address && result.memory[i].bytes.size() == input.keep[i].size,
             "a kept range has the wrong place or size");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  emu::RunOptions options;
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  // The whole window is 624 KiB to copy: kept in one run out of 16.
  options.memory = (flags & 0xF0) == 0 ? emu::KeptMemory::Window : emu::KeptMemory::Requested;
  options.max_steps = in.ConsumeIntegralInRange<std::uint32_t>(0, MAX_STEPS);

  zeq::package::TileImage tile;
  tile.physical_tile = in.ConsumeIntegralInRange<std::uint32_t>(0, 1471);
  tile.entry_point = address(in);
  const int segments = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < segments; ++i) {
    zeq::package::Segment segment;
    segment.address = address(in);
    const bool small = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    segment.memory_size =
        small ? in.ConsumeIntegralInRange<std::uint32_t>(0, 0x1000) : in.ConsumeIntegral<std::uint32_t>();
    // Mostly data that fits; now and then a little more than the memory size.
    const std::size_t length =
        std::min<std::size_t>(in.ConsumeIntegralInRange<std::size_t>(0, std::size_t{segment.memory_size} + 4), 0x1000);
    segment.data = segment_data(in, length);
    tile.segments.push_back(std::move(segment));
  }
  emu::TileInput input;
  input.physical_tile = tile.physical_tile;
  input.entry_point = tile.entry_point;
  for (const auto& segment : tile.segments)
    input.segments.push_back({segment.address, segment.data, segment.memory_size});
  const int ranges = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < ranges; ++i) {
    const std::uint32_t at = address(in);
    input.keep.push_back({at, in.ConsumeIntegralInRange<std::uint32_t>(0, 0x100)});
  }
  // The emulator runs the tiles of valid packages only.
  zeq::package::Application application;
  application.tiles.push_back(tile);
  if (!application.validate()) return 0;

  const auto result = run_tile(input, options);
  expect(result.has_value() == keepable(input), "input accepted or refused against the rules");
  if (!result) {
    expect(result.error().kind == emu::EmulatorErrorKind::Input, "an input error of the wrong kind");
    expect(!result.error().display().empty(), "an empty error");
    return 0;
  }
  check_result(*result, input, options);

  // Traced, the same run; the trace has one record per step, in order.
  if (flags & 2) {
    std::uint64_t traced = 0;
    emu::RunOptions tracing = options;
    tracing.trace = [&](const emu::TraceStep& step) {
      expect(step.step == traced, "trace records out of order");
      expect(step.physical_tile == input.physical_tile, "trace names another tile");
      ++traced;
      return emu::TraceFlow::Continue;
    };
    const auto again = run_tile(input, tracing);
    expect(again.has_value() && *again == *result, "a traced run differs");
    expect(traced == result->steps, "trace records and steps differ");
  }

  // Now and then two tiles on two threads, the second a copy of the first:
  // both as alone.
  if ((flags & 0x0E) == 0x0E) {
    emu::TileInput other = input;
    other.physical_tile = input.physical_tile + 1;
    const std::vector<emu::TileInput> both = {input, other};
    emu::RunOptions parallel = options;
    parallel.threads = 2;
    const auto results = emu::run_tiles(both, parallel);
    expect(results.has_value() && results->size() == 2, "two tiles refused where one ran");
    expect((*results)[0] == *result, "a tile beside another ran differently");
    emu::TileResult renamed = (*results)[1];
    renamed.physical_tile = input.physical_tile;
    expect(renamed == *result, "a copy of the tile ran differently");
  }
  return 0;
}
