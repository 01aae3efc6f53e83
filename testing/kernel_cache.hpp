// Where a build's kernel cache entry lies, for tests that look at or change
// an entry from outside Toolchain::compile.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"
#include "toolchain/cache.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::test {

// The entry for this source and these flags: the cache root and the key of
// the source's bytes, as Toolchain::compile finds it. Creates nothing; Io
// when the source or a program cannot be read or examined.
linker::ElfResult<toolchain::CacheEntry> cached_entry(const toolchain::Toolchain& tools,
                                                      const std::filesystem::path& source,
                                                      const std::vector<std::string>& flags);

// The products of that entry.
linker::ElfResult<toolchain::KernelArtifact> cached_artifact(const toolchain::Toolchain& tools,
                                                             const std::filesystem::path& source,
                                                             const std::vector<std::string>& flags);

// The entry whose products these are: <root>/<key>/kernel.*.
toolchain::CacheEntry entry_of(const toolchain::KernelArtifact& products);

}  // namespace zeq::test
