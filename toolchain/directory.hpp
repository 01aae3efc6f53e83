// Directory creation for the output directory, the cache root and entries.
#pragma once

#include <filesystem>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

// Creates `path` with all missing parents; an existing directory and the empty
// path (the working directory) succeed without change. Io naming `path` on
// failure.
linker::ElfResult<void> make_directories(const std::filesystem::path& path);

// The output directory of a compile only has to exist: nothing is ever
// written into it. When something is already there under its name, a file or
// a link, another user's in a shared temporary directory, say, it is left
// alone and the compile goes on, so that nobody can stop others' builds by
// taking the name. Otherwise as make_directories.
linker::ElfResult<void> make_output_directory(const std::filesystem::path& path);

}  // namespace zeq::toolchain
