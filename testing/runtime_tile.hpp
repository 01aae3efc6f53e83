// The default runtime linked as a build links it, and tile images as the tile
// emulator runs them: the fixtures of tests that run the runtime.
#pragma once

#include <optional>

#include "emulator/emulator.hpp"
#include "linker/link.hpp"
#include "package/application.hpp"

namespace zeq::test {

// device/static_runtime.S assembled by kvsc and linked with the build's
// options: image base, executable region, entry and retained completion
// routine. Fails the current test and returns nullopt when that fails.
std::optional<linker::LinkedImage> link_default_runtime();

// The emulator's input for a tile image; it borrows the image's segment data.
emulator::TileInput emulator_input(const package::TileImage& tile);

}  // namespace zeq::test
