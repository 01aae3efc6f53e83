/*
 * Builds the runtime fixture in stages and adapts tile images for the emulator. Assembly feeds the
 * link, and the linked image's end, once aligned, becomes the address for generated code. Each
 * stage that fails records a test failure and hands back nullopt, so callers need only stop.
 */
#include "testing/runtime_tile.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "device/zeq21.hpp"
#include "driver/build.hpp"
#include "driver/tile_image.hpp"
#include "testing/elf_view.hpp"
#include "testing/link_buffers.hpp"
#include "testing/printers.hpp"

namespace zeq::test {

std::optional<linker::LinkedImage> link_default_runtime() {
  auto runtime = assemble_runtime();
  if (!runtime) return std::nullopt;
  // Only a view of the assembled bytes, so the runtime object must outlive the link call.
  const std::span<const std::uint8_t> object(runtime->object);
  auto linked = link_image(std::span(&object, 1), driver::runtime_link_options());
  if (!linked) {
    ADD_FAILURE() << "the default runtime does not link: " << linked.error();
    return std::nullopt;
  }
  return std::move(*linked);
}

std::optional<LinkedRuntime> link_runtime_for_program() {
  auto linked = link_default_runtime();
  if (!linked) return std::nullopt;
  const auto end = driver::linked_end(*linked);
  if (!end) {
    ADD_FAILURE() << end.error();
    return std::nullopt;
  }
  const auto aligned = driver::align_up(*end, zeq21::CODE_ALIGNMENT);
  if (!aligned) {
    ADD_FAILURE() << aligned.error();
    return std::nullopt;
  }
  return LinkedRuntime{std::move(*linked), *aligned};
}

// Uses a non-fatal expectation, so the lookup must test for a missing name again before it reads
// the entry.
std::uint32_t LinkedRuntime::symbol(std::string_view name) const {
  const auto found = image.symbols.find(std::string(name));
  EXPECT_NE(found, image.symbols.end()) << name;
  return found == image.symbols.end() ? 0 : found->second;
}

// The tile image has to outlive the returned input and its runs, as the segment bytes are not the
// input's own.
emulator::TileInput emulator_input(const package::TileImage& tile) {
  emulator::TileInput input;
  input.physical_tile = tile.physical_tile;
  input.entry_point = tile.entry_point;
  for (const auto& segment : tile.segments) {
    input.segments.push_back({segment.address, segment.data, segment.memory_size});
  }
  return input;
}

emulator::EmulatorResult<emulator::TileResult> run_tile(const emulator::TileInput& input,
                                                        const emulator::RunOptions& options) {
  auto results = emulator::run_tiles(std::span(&input, 1), options);
  if (!results) return std::unexpected(std::move(results.error()));
  // One input went in, so the first result is the one for this tile.
  return std::move(results->front());
}

std::uint32_t encoded(const codegen::Word& word) {
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // word that has a value.
  EXPECT_TRUE(word.has_value()) << word.error();
  return word.value_or(0);
}

}  // namespace zeq::test
