// flock locks belong to the open file description: the descriptor is opened
// close-on-exec so the SDK programs never inherit (and prolong) the lock.
#include "toolchain/entry_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "support/expected.hpp"
#include "toolchain/directory.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {

std::filesystem::path entry_lock_path(const KernelArtifact& artifact) {
  const std::filesystem::path entry = artifact.gp.parent_path();
  std::filesystem::path name = entry.filename();
  name += ".lock";
  return entry.parent_path() / name;
}

linker::ElfResult<EntryLock> lock_entry(const KernelArtifact& artifact) {
  const std::filesystem::path path = entry_lock_path(artifact);
  ZEQ_TRY(make_directories(path.parent_path()));
  EntryLock lock;
  for (;;) {
    lock.file = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (lock.file) break;
    if (errno != EINTR) return std::unexpected(file_error("open lock file", path, errno));
  }
  while (::flock(lock.file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(file_error("lock", path, errno));
  return lock;
}

}  // namespace zeq::toolchain
