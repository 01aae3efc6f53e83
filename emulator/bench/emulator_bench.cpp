// Emulator speed.
//
//   BM_LongLoop: one tile running a loop of loads, adds, stores and branches
//     (7 instructions per pass, 2^20 passes); items per second are emulated
//     instructions per second.
//   BM_ManyTiles: 1472 tiles of a short runtime-like program (stores to a
//     context, a completion word, park), keeping 4 bytes of each tile, on all
//     cores: the per-tile cost of a whole-package run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "emulator/emulator.hpp"
#include "support/bytes.hpp"

namespace {

using namespace zeq::emulator;
namespace codegen = zeq::codegen;

// Times run_tiles on two programs that are encoded here instruction by instruction. ok unwraps
// each encoded word, bytes_of joins the words into a code segment, and at gives the branch
// targets. The programs are built once, outside the timed loops, and a run whose checked tile does
// not park is reported as an error instead of a time.
constexpr std::uint32_t CODE = zeq::zeq21::TILE_MEMORY_BASE;
constexpr std::uint32_t DATA = 0x58000;

// Instructions are four bytes long, so at(10) is CODE + 40.
constexpr std::uint32_t at(std::uint32_t index) { return CODE + 4 * index; }

// An encoder error ends the whole program, as no benchmark is worth timing with a broken
// instruction.
std::uint32_t ok(const codegen::Word& word) {
  if (!word) {
    std::fprintf(stderr, "emulator_bench: %s\n", word.error().display().c_str());
    std::abort();
  }
  return *word;
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) { return zeq::le32_bytes(words); }

void BM_LongLoop(benchmark::State& state) {
  using namespace codegen;
  // 2^20 is one more than setzi's 20 bits hold, so 0x10 is shifted left by 16. The loop is words 3
  // to 9: the brz at 7 leaves for word 10 when m1 reaches zero, otherwise 8 and 9 jump back to 3.
  // Inserting an instruction shifts these indices.
  const auto code = bytes_of({
      ok(encode_setzi_m(1, 0x10)), ok(encode_shl_m_immediate(1, 1, 16)),      // 2^20 passes
      ok(encode_setzi_m(2, DATA)), ok(encode_ld32_m_immediate(3, 2, 15, 0)),  // loop head
      ok(encode_add_m_immediate(3, 3, 1)), ok(encode_st32_m_immediate(3, 2, 15, 0)),
      ok(encode_add_m_immediate(1, 1, -1)), ok(encode_brz_m_immediate(1, at(10))), ok(encode_setzi_m(0, at(3))),
      ok(encode_br_m(0)), ok(encode_brz_m_immediate(15, at(10))),  // parks
  });
  TileInput input;
  input.entry_point = CODE;
  input.segments = {{CODE, code, static_cast<std::uint32_t>(code.size())}};
  RunOptions options;
  // The program needs about 7 * 2^20, or 7.3 million steps, well under this limit.
  options.max_steps = 100'000'000;
  options.memory = KeptMemory::Requested;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    auto results = run_tiles(std::span(&input, 1), options);
    if (!results || results->front().state != TileState::Parked) {
      state.SkipWithError("the loop did not park");
      return;
    }
    steps += results->front().steps;
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_LongLoop)->Unit(benchmark::kMillisecond);

void BM_ManyTiles(benchmark::State& state) {
  using namespace codegen;
  std::vector<std::uint32_t> words;
  words.push_back(ok(encode_setzi_m(15, 0)));
  words.push_back(ok(encode_setzi_m(13, DATA)));
  // The stores use offsets 1 to 16 and leave offset 0 to the completion word written after them.
  for (std::uint16_t i = 1; i < 17; ++i) {
    words.push_back(ok(encode_setzi_m(1, i)));
    words.push_back(ok(encode_st32_m_immediate(1, 13, 15, i)));
  }
  words.push_back(ok(encode_setzi_m(14, 1)));
  words.push_back(ok(encode_st32_m_immediate(14, 13, 15, 0)));
  // Taken before the push, so it is the index of the brz itself (2 + 32 + 2 = 36), which then
  // branches to its own address.
  const auto index = static_cast<std::uint32_t>(words.size());
  words.push_back(ok(encode_brz_m_immediate(15, at(index))));
  const auto code = bytes_of(words);
  const std::vector<std::uint8_t> completion(4, 0);

  std::vector<TileInput> inputs;
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    inputs.push_back(
        {tile, CODE, {{CODE, code, static_cast<std::uint32_t>(code.size())}, {DATA, completion, 0x100}}, {{DATA, 4}}});
  }
  RunOptions options;
  options.memory = KeptMemory::Requested;
  for (auto _ : state) {
    auto results = run_tiles(inputs, options);
    if (!results || results->back().state != TileState::Parked) {
      state.SkipWithError("a tile did not park");
      return;
    }
    benchmark::DoNotOptimize(results);
  }
  // An item here is a tile, 1472 per iteration, not an instruction.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
}
// The work is spread over threads, so the main thread's CPU time would not measure it.
BENCHMARK(BM_ManyTiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
