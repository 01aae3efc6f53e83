// The products of one kernel compilation: where they lie inside a cache entry,
// and the check an entry's object must pass before it is used.
#pragma once

#include <filesystem>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Paths of one compilation's three products inside a cache entry.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;

  // Reads the object file and inspects it (inspect_object); Io when it cannot be read.
  ElfResult<void> inspect() const;
};

// The three products as an entry directory lays them out: kernel.gp, kernel.o
// and kernel.json inside `directory`.
KernelArtifact artifact_in(const std::filesystem::path& directory);

}  // namespace zeq::toolchain
