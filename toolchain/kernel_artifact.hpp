// The products of one kernel compilation: where they lie inside a cache entry.
#pragma once

#include <filesystem>

namespace zeq::toolchain {

// Paths of one compilation's three products inside a cache entry.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;
};

// The three products as an entry directory lays them out: kernel.gp, kernel.o
// and kernel.json inside `directory`.
KernelArtifact artifact_in(const std::filesystem::path& directory);

}  // namespace zeq::toolchain
