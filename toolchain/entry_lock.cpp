// flock locks belong to the open file description: the descriptor is opened
// close-on-exec so the SDK programs never inherit (and prolong) the lock.
#include "toolchain/entry_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "support/event.hpp"
#include "support/expected.hpp"
#include "toolchain/directory.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {
namespace {

// How long a busy lock is waited for before the wait is announced: 50 tries,
// 10 ms apart, half a second in all.
constexpr int QUIET_WAIT_ATTEMPTS = 50;
constexpr useconds_t QUIET_WAIT_STEP_US = 10'000;

}  // namespace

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
  // A holder that is quick (another build filling the entry) is waited for
  // in silence; one that takes longer (stopped, in a debugger, hung) gets
  // one line saying what this build waits for, and the wait goes on.
  for (int attempt = 0;; ++attempt) {
    if (::flock(lock.file.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(file_error("lock", path, errno));
    if (attempt == QUIET_WAIT_ATTEMPTS) break;
    ::usleep(QUIET_WAIT_STEP_US);
  }
  log_event(Level::Warn, "zeq_elf", "waiting for another build's lock on the kernel cache entry",
            {{"lock", path.string()}});
  while (::flock(lock.file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(file_error("lock", path, errno));
  return lock;
}

}  // namespace zeq::toolchain
