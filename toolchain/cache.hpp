// The kernel cache's root and the key that names an entry in it: which inputs
// make up the key, and how they are fed to the digest. Toolchain::compile
// joins the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"
#include "toolchain/digest.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Where the root came from: a place the user chose (ZEQ_KERNEL_CACHE,
// XDG_CACHE_HOME, HOME), or the system temporary directory, which every user
// of the machine can write and which is therefore checked before use
// (shared_root.hpp).
enum class CacheRootKind { Chosen, SharedTemporary };

struct CacheRoot {
  std::filesystem::path path;
  CacheRootKind kind = CacheRootKind::Chosen;
};

// The cache root from ZEQ_KERNEL_CACHE, XDG_CACHE_HOME, HOME or the temporary directory.
CacheRoot kernel_cache_location();
std::filesystem::path kernel_cache_root();

// The key of the entry for these source bytes compiled by `tools` with these
// flags: 64 lower-case hex digits. Examines the two programs; creates
// nothing. Io when one of them cannot be examined.
ElfResult<std::string> cache_key(const Toolchain& tools, std::span<const std::uint8_t> source,
                                 const std::vector<std::string>& flags);

// Feeds the program's identity: its canonical path bytes, then its size, the
// whole seconds and the nanoseconds of its modification time as little-endian
// u64, u64 and u32 (both time fields 0 before the epoch). The contents are not
// read. Io when the path cannot be resolved or examined.
ElfResult<void> hash_tool_identity(Sha256& digest, const std::filesystem::path& program);

// True when no flag chooses an optimisation level, so "-O2" is added to the
// compiler's arguments and fed to the cache key.
bool adds_default_optimisation(const std::vector<std::string>& flags);

}  // namespace zeq::toolchain
