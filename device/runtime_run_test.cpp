// Runs the linked default runtime on the tile emulator, in tile images built
// exactly as the build builds them (patched per tile, entry stub, generated
// code, completion area), to see that start, completion and the routines do
// what their comments say, on every tile a package can have.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codegen/decoder.hpp"
#include "codegen/emit.hpp"
#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "driver/tile_image.hpp"
#include "emulator/emulator.hpp"
#include "support/bytes.hpp"
#include "testing/printers.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::zeq21 {
namespace {

// Wraps the linked runtime and a small program into tile images, runs them on the emulator and
// checks the final state, program counter, registers and memory. The fixture links the runtime for
// each test, and tile_image builds the image for one tile from given program bytes. The tests
// differ mainly in that program: the build's own jump to completion, a branch that parks at once,
// a sequence of routine calls, or a jump into data. Programs that contain their own addresses must
// be encoded for code_address, which is known only after SetUp. expect_completed holds the checks
// shared by programs that end in the completion routine.
constexpr std::uint32_t MAX_TILES = 1472;

// A failed encoding is recorded and yields 0, so the program keeps its length and later word
// indexes still fit. GoogleTest evaluates the streamed message only on failure, so error() is not
// called on a word that has a value.
std::uint32_t unwrap(const codegen::Word& word) {
  EXPECT_TRUE(word.has_value()) << word.error();
  return word.value_or(0);
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::uint32_t>& words) { return le32_bytes(words); }

class RuntimeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto linked = test::link_runtime_for_program();
    ASSERT_TRUE(linked.has_value());
    runtime = std::move(*linked);
  }

  std::uint32_t symbol(std::string_view name) const { return runtime.symbol(name); }

  // The tile image of `tile` with `program` as its generated code.
  package::TileImage tile_image(std::uint32_t tile, const std::vector<std::uint8_t>& program) const {
    // A failed build is recorded and gives an empty image, so the calling test goes on and may
    // report further failures from it.
    auto built = driver::build_tile(tile, image, code_address, program);
    EXPECT_TRUE(built.has_value()) << built.error();
    return built.value_or(package::TileImage{});
  }

  // What the build generates: the jump to the completion routine.
  std::vector<std::uint8_t> default_program() const {
    codegen::CodegenOptions options;
    options.code_address = code_address;
    const codegen::SymbolMap symbols = {{std::string(COMPLETE_SYMBOL), symbol(COMPLETE_SYMBOL)}};
    // With an empty tile program and an empty host program, the completion routine is the only
    // symbol the emitter is given.
    const auto generated = codegen::emit({}, symbols, {}, options);
    EXPECT_TRUE(generated.has_value()) << generated.error();
    return generated ? generated->bytes : std::vector<std::uint8_t>{};
  }

  // The same jump encoded by hand, for programs that bypass the emitter. It goes through m0, which
  // therefore holds the completion routine's address afterwards.
  std::vector<std::uint32_t> jump_to_complete() const {
    return {unwrap(codegen::encode_setzi_m(0, symbol(COMPLETE_SYMBOL))), unwrap(codegen::encode_br_m(0))};
  }

  // A tile that ended in the completion routine's parking branch.
  void expect_completed(const emulator::TileResult& result) const {
    SCOPED_TRACE(fmt::format("tile {}", result.physical_tile));
    // This ASSERT leaves only the helper; the calling test continues with its own checks.
    ASSERT_EQ(result.state, emulator::TileState::Parked) << emulator::reason(result);
    const auto start = symbol(COMPLETE_SYMBOL);
    EXPECT_GE(result.pc, start);
    // The bound allows 16 words from the routine's first one.
    EXPECT_LT(result.pc, start + 64) << "parked inside the completion routine";
    ASSERT_TRUE(result.word.has_value());
    const auto parking = codegen::decode(*result.word);
    ASSERT_TRUE(parking.has_value());
    EXPECT_EQ(parking->form, codegen::Form::Brz);
    // Parking is a branch whose target is its own address, so the immediate must equal the pc at
    // which the tile stopped.
    EXPECT_EQ(static_cast<std::uint32_t>(parking->immediate), result.pc);
    EXPECT_EQ(emulator::read_word(result, COMPLETION_ADDRESS), 1u) << "completion word";
  }

  test::LinkedRuntime runtime;
  // Both references bind to members of `runtime`, so `runtime` must be declared before them. SetUp
  // assigns into that same object, which is why they show the linked values afterwards.
  const linker::LinkedImage& image = runtime.image;
  const std::uint32_t& code_address = runtime.code_address;
};

TEST_F(RuntimeRunTest, EveryTileOfTheLargestPackageCompletes) {
  // One program serves all tiles, because nothing in it depends on the tile number.
  const auto program = default_program();
  std::vector<package::TileImage> tiles;
  std::vector<emulator::TileInput> inputs;
  for (std::uint32_t tile = 0; tile < MAX_TILES; ++tile) tiles.push_back(tile_image(tile, program));
  for (const auto& tile : tiles) {
    auto input = test::emulator_input(tile);
    // Each tile has its own 8 bytes above the worker base: a barrier count, then the PRNG seed.
    // For tile 5 they start at 0x580E0 + 40 = 0x58108.
    const std::uint32_t sync = WORKER_BASE + tile.physical_tile * 8;
    // These ranges cover every word read back below; a new read_word check in this test needs its
    // range added here.
    input.keep = {{COMPLETION_ADDRESS, 4}, {sync, 8}};
    inputs.push_back(std::move(input));
  }
  emulator::RunOptions options;
  options.memory = emulator::KeptMemory::Requested;
  const auto results = emulator::run_tiles(inputs, options);
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), MAX_TILES);
  std::uint64_t steps = 0;
  for (std::uint32_t tile = 0; tile < MAX_TILES; ++tile) {
    const auto& result = (*results)[tile];
    // The expected values below are computed from the loop index, so the results must come back in
    // input order.
    ASSERT_EQ(result.physical_tile, tile);
    expect_completed(result);
    const std::uint32_t sync = WORKER_BASE + tile * 8;
    EXPECT_EQ(emulator::read_word(result, sync), 0u) << "tile " << tile << ": no barrier passed";
    // The seed uses the tile number plus one, so tile 0 gets 8 rather than 0, and tile 1471 gets
    // 11776.
    EXPECT_EQ(emulator::read_word(result, sync + 4), (tile + 1) * 8) << "tile " << tile << ": PRNG seed";
    EXPECT_EQ(result.registers[11], WORKER_BASE) << "tile " << tile << ": stack at the worker base";
    EXPECT_EQ(result.registers[15], 0u);
    EXPECT_TRUE(result.puts.empty());
    EXPECT_EQ(result.steps, (*results)[0].steps) << "every tile runs the same path";
    steps += result.steps;
  }
  // Tile 0 stands for all here, since the loop has compared every step count with its own.
  EXPECT_LT((*results)[0].steps, 64u);
  EXPECT_EQ(steps, (*results)[0].steps * MAX_TILES);
}

TEST_F(RuntimeRunTest, StartSetsUpTheTileAndTheContext) {
  const auto tile = tile_image(5, default_program());
  const auto result = test::run_tile(test::emulator_input(tile));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  expect_completed(*result);
  EXPECT_EQ(emulator::read_word(*result, WORKER_BASE + 5 * 8), 0u);
  // The seed of tile 5 is (5 + 1) * 8 = 48.
  EXPECT_EQ(emulator::read_word(*result, WORKER_BASE + 5 * 8 + 4), 48u);
  EXPECT_EQ(result->registers[11], WORKER_BASE);
  // The entry stub left m0 at the start routine, start left m0 at the program.
  EXPECT_EQ(result->registers[0], symbol(COMPLETE_SYMBOL)) << "the program jumped to complete";
  EXPECT_EQ(result->registers[12], COMPLETION_ADDRESS);
  EXPECT_EQ(result->registers[14], 1u);
  // This is an offset of 40 from the worker base, not an address; the context word itself is read
  // above at WORKER_BASE + 40.
  EXPECT_EQ(result->registers[1], 5u * 8) << "sync context base";
  EXPECT_EQ(result->registers[5], WORKER_BASE);
  EXPECT_EQ(result->registers[6], 6u * 8) << "PRNG seed";
}

TEST_F(RuntimeRunTest, CompletionWordStaysZeroUntilComplete) {
  // A program that parks before completing, in a tile whose completion word
  // holds stale contents: start clears them.
  auto tile = tile_image(5, bytes_of({unwrap(codegen::encode_brz_m_immediate(15, code_address))}));
  // The next line overwrites the last segment, so it must be the completion area and not code.
  ASSERT_EQ(tile.segments.back().address, COMPLETION_ADDRESS);
  // The bytes are little-endian, so the stale word is 0x77; any nonzero value would show whether
  // start clears it.
  tile.segments.back().data = {0x77, 0, 0, 0};
  const auto result = test::run_tile(test::emulator_input(tile));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->state, emulator::TileState::Parked);
  // The tile stopped on the first generated word, so start had finished and the completion routine
  // had not run.
  EXPECT_EQ(result->pc, code_address);
  EXPECT_EQ(emulator::read_word(*result, COMPLETION_ADDRESS), 0u);
}

TEST_F(RuntimeRunTest, RoutinesKeepTheirRegisterContracts) {
  using namespace codegen;
  constexpr std::uint32_t TILE = 5;
  // The three areas lie past the completion area, which ends at 0x58000 + 0x6E0 = 0x586E0, and are
  // far enough apart that one routine's writes do not reach another's.
  const std::uint32_t samples = 0x59000;
  const std::uint32_t run_table = 0x59100;
  const std::uint32_t counter = 0x59200;
  // Arguments go in m2 to m4, and each call names its link register: m10 for samples, m7 for
  // barriers, m9 for host runs and repeated calls. The order of the words matters, because entries
  // 11, 14 and 17 are replaced by index once the phase address is known.
  std::vector<std::uint32_t> program = {
      // The generated code's invocation slot: m11 lowered by 8, slot at m11 + m15.
      unwrap(encode_add_m_immediate(11, 11, -8)),
      unwrap(encode_setzi_m(0, 2)),
      unwrap(encode_st32_m_immediate(0, 11, 15, 0)),
      unwrap(encode_setzi_m(2, samples)),
      unwrap(encode_call_m_immediate(10, symbol(SAMPLE_CYCLE_SYMBOL))),
      unwrap(encode_setzi_m(2, samples + 4)),
      unwrap(encode_call_m_immediate(10, symbol(SAMPLE_CYCLE_SYMBOL))),
      unwrap(encode_call_m_immediate(7, symbol(WORKER_BARRIER_SYMBOL))),
      unwrap(encode_call_m_immediate(7, symbol(WORKER_BARRIER_SYMBOL))),
      unwrap(encode_setzi_m(2, 3)),
      unwrap(encode_setzi_m(3, run_table)),
      unwrap(encode_setzi_m(4, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(HOST_RUN_SYMBOL))),
      unwrap(encode_setzi_m(2, 2)),
      unwrap(encode_setzi_m(3, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(REPEAT_CALL_SYMBOL))),
      unwrap(encode_setzi_m(2, 0)),
      unwrap(encode_setzi_m(3, 0)),  // phase address, filled in below
      unwrap(encode_call_m_immediate(9, symbol(REPEAT_CALL_SYMBOL))),
      unwrap(encode_ld32_m_immediate(1, 11, 15, 0)),
      unwrap(encode_add_m_immediate(11, 11, 8)),
  };
  // The jump separates the calls from the phase code, so execution cannot fall through into the
  // phase.
  const auto finish = jump_to_complete();
  program.insert(program.end(), finish.begin(), finish.end());
  // Phase code after the program: counts its runs, returns through m10.
  const auto phase = code_address + 4 * static_cast<std::uint32_t>(program.size());
  // The 21 words above and the 2 of the jump put the phase at code_address + 92. Replacing words
  // in place keeps that length, so the address stays right; inserting a word above shifts these
  // indexes.
  program[11] = unwrap(encode_setzi_m(4, phase));
  program[14] = unwrap(encode_setzi_m(3, phase));
  program[17] = unwrap(encode_setzi_m(3, phase));
  // The phase overwrites m1 and m2 on purpose or not, so a routine that received its count in m2
  // cannot rely on it still being there after a run.
  for (auto w : {encode_setzi_m(1, counter), encode_ld32_m_immediate(2, 1, 15, 0), encode_add_m_immediate(2, 2, 1),
                 encode_st32_m_immediate(2, 1, 15, 0), encode_br_m(10)}) {
    program.push_back(unwrap(w));
  }

  const auto tile = tile_image(TILE, bytes_of(program));
  const auto result = test::run_tile(test::emulator_input(tile));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  expect_completed(*result);
  EXPECT_EQ(emulator::read_word(*result, samples), 1u);
  EXPECT_EQ(emulator::read_word(*result, samples + 4), 2u) << "samples are ordered";
  EXPECT_EQ(emulator::read_word(*result, WORKER_BASE + TILE * 8), 2u) << "two barriers passed";
  EXPECT_EQ(emulator::read_word(*result, WORKER_BASE + TILE * 8 + 4), (TILE + 1) * 8)
      << "the barrier leaves the PRNG seed alone";
  // The word counts the host-run call, not its three phase runs.
  EXPECT_EQ(emulator::read_word(*result, run_table), 1u) << "one group ran through the table";
  // The call with a count of 0 catches a loop that tests its count only after the first run. The
  // program never sets the counter, so the check relies on that memory starting at 0.
  EXPECT_EQ(emulator::read_word(*result, counter), 5u) << "3 host runs + 2 repeated calls + 0";
  // The phase last left the counter's address in m1, so a 2 here comes from the load of the slot
  // near the end of the program.
  EXPECT_EQ(result->registers[1], 2u) << "the slot at m11 + m15 survived the routines";
  EXPECT_EQ(result->registers[11], WORKER_BASE);
}

TEST_F(RuntimeRunTest, AJumpIntoDataTraps) {
  // The completion word is data: start has cleared it, and 0 is no instruction.
  const auto tile = tile_image(
      7, bytes_of({unwrap(codegen::encode_setzi_m(0, COMPLETION_ADDRESS)), unwrap(codegen::encode_br_m(0))}));
  const auto result = test::run_tile(test::emulator_input(tile));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->state, emulator::TileState::Trapped);
  EXPECT_EQ(result->physical_tile, 7u);
  // The trap is reported at the branch target, not at the branch that led there.
  EXPECT_EQ(result->pc, COMPLETION_ADDRESS);
  EXPECT_EQ(result->word, 0u);
  EXPECT_EQ(emulator::reason(*result), "word 0x00000000 at 0x00058000 is not an instruction");
}

}  // namespace
}  // namespace zeq::zeq21
