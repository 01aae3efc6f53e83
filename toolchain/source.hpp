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
#include <optional>
#include <vector>

#include "linker/elf_error.hpp"
#include "support/input.hpp"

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

// Whether a later change of a regular source is sure to show in its time
// stamps. Once the file system's clock has moved past both stamps (at the
// granularity the stamps carry), any later write stamps the file anew; a
// source stamped in the current second of a file system with whole-second
// stamps, or in the future, can change and be put back (cp -p) unseen. Such
// a source is compiled, but its products are not kept in the cache.
enum class SourceAge { Settled, TooNew };

struct SourceSnapshot {
  SourceKind kind = SourceKind::Regular;
  std::vector<std::uint8_t> bytes;
  // Regular only: the file as it was opened, before its bytes were read.
  FileIdentity identity;
  // Always Settled for a stream, which is compiled from these bytes.
  SourceAge age = SourceAge::Settled;
};

// The most read from a source, regular or not: far more than any kernel
// source, and it keeps /dev/zero or a huge file from exhausting memory.
inline constexpr InputLimit SOURCE_LIMIT{"source", std::uint64_t{16} << 20};

// Reads the source once, in full. A regular file changed within the clock's
// last tick is read only once the tick is over, so that any later change
// gets a change time of its own. Io when it cannot be opened or read, or
// when it holds more than SOURCE_LIMIT.
ElfResult<SourceSnapshot> read_source(const std::filesystem::path& path);

// The two rules read_source is built on, used by tests.

// How long read_source pauses before reading a file changed at `changed`
// when the coarse clock reads `now`: until just past the change time, or not
// at all when that is already past or lies more than a clock tick ahead (a
// skewed clock, a crafted or remote file system).
std::optional<timespec> tick_wait(const timespec& changed, const timespec& now);

// The age of a regular file with these stamps, read from `start` on: Settled
// when its change and modification times are both strictly older than
// `start`, compared in whole seconds when neither stamp carries a fraction
// (a file system with one-second stamps).
SourceAge source_age(const FileIdentity& identity, const timespec& start);

// After the compile: succeeds for a stream, which was compiled from its
// snapshot, and when the regular file at `path` is still the
// one that was read, with the same bytes. Io "source {path} changed while it
// was compiled" otherwise, so no entry is ever filled from other bytes than
// those its key was computed from.
ElfResult<void> check_source_unchanged(const std::filesystem::path& path, const SourceSnapshot& snapshot);

}  // namespace zeq::toolchain
