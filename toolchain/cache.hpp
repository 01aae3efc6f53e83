// The kernel cache key: which inputs name a cache entry, and how they are fed
// to the digest. Toolchain::cached_artifact and kernel_cache_root (declared in
// toolchain.hpp) are built from these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"
#include "toolchain/digest.hpp"

namespace zeq::toolchain {

// Feeds the program's identity: its canonical path bytes, then its size, the
// whole seconds and the nanoseconds of its modification time as little-endian
// u64, u64 and u32 (both time fields 0 before the epoch). The contents are not
// read. Io when the path cannot be resolved or examined.
ElfResult<void> hash_tool_identity(Sha256& digest, const std::filesystem::path& program);

// True when no flag chooses an optimisation level, so "-O2" is added to the
// compiler's arguments and fed to the cache key.
bool adds_default_optimisation(const std::vector<std::string>& flags);

// The entry directory's file names.
inline constexpr std::string_view GP_FILE = "kernel.gp";
inline constexpr std::string_view OBJECT_FILE = "kernel.o";
inline constexpr std::string_view METADATA_FILE = "kernel.json";

}  // namespace zeq::toolchain
