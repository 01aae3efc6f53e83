/*
 * Takes a built package from file bytes to a verdict: the bytes are read into an application, each
 * tile becomes one emulator input, and a single run gives the results that are then checked. The
 * checks are fatal assertions, so the first failure leaves the function but does not stop the test
 * that called it.
 */
#include "testing/package_run.hpp"
#include "testing/model_fixtures.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "device/zeq21.hpp"
#include "emulator/emulator.hpp"
#include "package/reader.hpp"
#include "support/bytes.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/runtime_tile.hpp"

namespace zeq::test {

void expect_package_completes(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  const auto application = test::read_application(bytes);
  ASSERT_TRUE(application.has_value()) << path << ": " << application.error();
  std::vector<emulator::TileInput> inputs;
  inputs.reserve(application->tiles.size());
  for (const auto& tile : application->tiles) {
    // The input borrows segment data from the tile image, so `application` must outlive the run.
    inputs.push_back(emulator_input(tile));
    inputs.back().keep = {{zeq21::COMPLETION_ADDRESS, 4}};
  }
  emulator::RunOptions options;
  options.memory = emulator::KeptMemory::Requested;
  const auto results = emulator::run_tiles(inputs, options);
  ASSERT_TRUE(results.has_value()) << path << ": " << results.error().display();
  // Without this, an empty result would skip the loop and pass.
  ASSERT_FALSE(results->empty()) << path;
  for (const auto& result : *results) {
    ASSERT_EQ(result.state, emulator::TileState::Parked)
        << path << ": tile " << result.physical_tile << " " << emulator::state_name(result.state) << " at "
        << format_address(result.pc) << ": " << emulator::reason(result);
    ASSERT_EQ(emulator::read_word(result, zeq21::COMPLETION_ADDRESS), 1u)
        << path << ": completion word of tile " << result.physical_tile;
  }
}

}  // namespace zeq::test
