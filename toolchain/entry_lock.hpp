// Serialises the fills of one cache entry between processes, so that one
// build compiles while the others wait and then reuse its entry. Hits never
// take it: they need nothing but the published record and products.
#pragma once

#include <filesystem>

#include "linker/elf_error.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/kernel_artifact.hpp"

namespace zeq::toolchain {

// An exclusive advisory lock; released when destroyed, or by the kernel when
// the holding process dies.
struct EntryLock {
  UniqueFd file;
};

// The lock file of an entry: a sibling of the entry directory named after the
// key with ".lock" appended, so the entry itself holds only its products.
std::filesystem::path entry_lock_path(const KernelArtifact& artifact);

// Creates the cache root if needed, then the lock file (never through a
// symbolic link), and waits for the lock. A lock still held after half a
// second logs the Warn event "waiting for another build's lock on the kernel
// cache entry" with the field `lock` (the lock file's path) once; the wait
// itself has no end.
linker::ElfResult<EntryLock> lock_entry(const KernelArtifact& artifact);

}  // namespace zeq::toolchain
