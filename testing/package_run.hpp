// A built package on the tile emulator: the check that the build's promise
// holds (every tile starts the runtime, runs its program and sets its
// completion word to 1), for tests that build packages.
#pragma once

#include <filesystem>

namespace zeq::test {

// Reads the package at `path` with the package reader and runs all its tiles
// on the emulator. Fails the current test unless every tile parked with 1 in
// its completion word; the failure names the first tile that did not.
void expect_package_completes(const std::filesystem::path& path);

}  // namespace zeq::test
