// The default runtime linked as a build links it, and tile images as the tile
// emulator runs them: the fixtures of tests that run the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codegen/encoder.hpp"
#include "emulator/emulator.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"

namespace zeq::test {

// device/static_runtime.S assembled by kvsc and linked with the build's
// options: image base, executable region, entry and retained completion
// routine. Fails the current test and returns nullopt when that fails.
std::optional<linker::LinkedImage> link_default_runtime();

// The default runtime as link_default_runtime links it, and the address
// where a build places the generated program: the runtime's end, aligned.
struct LinkedRuntime {
  linker::LinkedImage image;
  std::uint32_t code_address = 0;

  // The address of a linked symbol; fails the current test (and gives 0) when
  // the runtime lacks it.
  std::uint32_t symbol(std::string_view name) const;
};

// Fails the current test and returns nullopt when the runtime does not link.
std::optional<LinkedRuntime> link_runtime_for_program();

// The emulator's input for a tile image; it borrows the image's segment data.
emulator::TileInput emulator_input(const package::TileImage& tile);

// The word an encoder made; an encoding error fails the current test (and
// gives 0), so that a test can write its code as a list of encoder calls.
std::uint32_t encoded(const codegen::Word& word);

// One tile through emulator::run_tiles: its result, or the run's error.
emulator::EmulatorResult<emulator::TileResult> run_tile(const emulator::TileInput& input,
                                                        const emulator::RunOptions& options = {});

}  // namespace zeq::test
