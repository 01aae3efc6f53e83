// Where a build's kernel cache entry lies, for tests that look at or change
// an entry from outside Toolchain::compile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::test {

// The products of the entry for this source and these flags: the cache root
// joined with the key of the source's bytes, as Toolchain::compile finds it.
// Creates nothing; Io when the source or a program cannot be read or examined.
linker::ElfResult<toolchain::KernelArtifact> cached_artifact(const toolchain::Toolchain& tools,
                                                             const std::filesystem::path& source,
                                                             const std::vector<std::string>& flags);

}  // namespace zeq::test
