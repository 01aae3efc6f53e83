// The identity of a regular source is taken before its bytes are read: any
// write after that moment changes the change time (and a save that replaces
// the file changes the inode), so the check after the compile sees it even
// when the bytes, the size and the modification time were all put back.
#include "toolchain/source_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {
namespace {

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// File times come from the kernel's coarse clock: two changes within one
// tick can share a change time. Once that clock has passed the recorded
// change time, every later change carries a later one. A change time further
// ahead than this (a skewed clock, a remote file system) is not waited for.
constexpr long MAX_TICK_WAIT_NS = 100'000'000;

void wait_past(const timespec& changed) {
  timespec now{};
  for (;;) {
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || before(changed, now)) return;
    const long ahead = (changed.tv_sec - now.tv_sec) * 1'000'000'000L + (changed.tv_nsec - now.tv_nsec);
    if (ahead > MAX_TICK_WAIT_NS) return;
    const timespec pause{0, ahead + 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

ElfResult<SourceSnapshot> read_source(const std::filesystem::path& path) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(os_error(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_error(errno));

  SourceSnapshot snapshot;
  if (S_ISREG(status.st_mode)) {
    snapshot.identity = identity_of(status);
    wait_past(snapshot.identity.changed);
    auto bytes = read_all(fd.get());
    if (!bytes) return std::unexpected(linker::io_error(bytes.error()));
    snapshot.bytes = std::move(*bytes);
    return snapshot;
  }
  snapshot.kind = SourceKind::Stream;
  auto bytes = read_all(fd.get(), STREAM_SOURCE_LIMIT);
  if (!bytes && bytes.error() == std::errc::file_too_large)
    return std::unexpected(linker::io_error(
        fmt::format("source {} is not a regular file and holds more than {} bytes", path.string(),
                    STREAM_SOURCE_LIMIT)));
  if (!bytes) return std::unexpected(linker::io_error(bytes.error()));
  snapshot.bytes = std::move(*bytes);
  return snapshot;
}

ElfResult<void> check_source_unchanged(const std::filesystem::path& path, const SourceSnapshot& snapshot) {
  if (snapshot.kind == SourceKind::Stream) return {};  // the compiler read the snapshot itself
  const auto changed = [&] {
    return std::unexpected(linker::io_error(fmt::format("source {} changed while it was compiled", path.string())));
  };
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return changed();
  if (!same_identity(identity_of(status), snapshot.identity)) return changed();
  auto bytes = read_file(path);
  if (!bytes || *bytes != snapshot.bytes) return changed();
  return {};
}

}  // namespace zeq::toolchain
