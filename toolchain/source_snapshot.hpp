// The kernel source as it was read for the cache key. The key and the compile
// must see the same bytes: a regular file is compiled by its path and checked
// afterwards; anything else (a pipe, a FIFO, a process substitution) can be
// read only once, so the compiler gets a copy of what was read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <vector>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

enum class SourceKind { Regular, Stream };

// What identifies one version of a regular file without reading it. The
// modification time can be put back (cp -p, touch -r) after an edit that
// restored the old bytes; the change time cannot, so it catches an edit that
// was undone while the compiler ran.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

struct SourceSnapshot {
  SourceKind kind = SourceKind::Regular;
  std::vector<std::uint8_t> bytes;
  // Regular only: the file as it was opened, before its bytes were read.
  FileIdentity identity;
};

// The most read from a source that is not a regular file: far more than any
// kernel source, and it keeps /dev/zero from exhausting memory.
inline constexpr std::size_t STREAM_SOURCE_LIMIT = std::size_t{16} << 20;

// Reads the source once, in full. A regular file changed within the clock's
// last tick is read only once the tick is over, so that any later change
// gets a change time of its own. Io when it cannot be opened or read, or
// when a source that is not a regular file holds more than STREAM_SOURCE_LIMIT.
ElfResult<SourceSnapshot> read_source(const std::filesystem::path& path);

// After the compile: succeeds for a stream, which was compiled from its
// snapshot, and when the regular file at `path` is still the
// one that was read, with the same bytes. Io "source {path} changed while it
// was compiled" otherwise, so no entry is ever filled from other bytes than
// those its key was computed from.
ElfResult<void> check_source_unchanged(const std::filesystem::path& path, const SourceSnapshot& snapshot);

}  // namespace zeq::toolchain
