// Directory creation for the output directory, the cache root and entries.
#pragma once

#include <filesystem>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

// Creates `path` with all missing parents; an existing directory and the empty
// path (the working directory) succeed without change. Io on failure.
linker::ElfResult<void> make_directories(const std::filesystem::path& path);

}  // namespace zeq::toolchain
