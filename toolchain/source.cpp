// The identity of a regular source is taken before its bytes are read: any
// write after that moment changes the change time (and a save that replaces
// the file changes the inode), so the check after the compile sees it even
// when the bytes, the size and the modification time were all put back.
#include "toolchain/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "support/unique_fd.hpp"
#include "toolchain/file.hpp"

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
constexpr long NS_PER_SECOND = 1'000'000'000;

// Waits until the coarse clock is past `changed` (see tick_wait) and returns
// the clock's reading then: the moment from which the file is read.
timespec wait_past(const timespec& changed) {
  timespec now{};
  for (;;) {
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return timespec{};
    const std::optional<timespec> pause = tick_wait(changed, now);
    if (!pause) return now;
    // Anything but an interruption (EINVAL, say) ends the wait rather than retrying at once.
    if (::nanosleep(&*pause, nullptr) != 0 && errno != EINTR) return now;
  }
}

// How finely a file system's stamps tell times apart, as far as its stamps show.
enum class Granularity { Nanoseconds, Seconds };

bool older(const timespec& stamp, const timespec& start, Granularity granularity) {
  return granularity == Granularity::Seconds ? stamp.tv_sec < start.tv_sec : before(stamp, start);
}

}  // namespace

std::optional<timespec> tick_wait(const timespec& changed, const timespec& now) {
  if (before(changed, now)) return std::nullopt;
  // Whole seconds first, checked, so that a stamp centuries ahead cannot overflow.
  time_t seconds = 0;
  if (__builtin_sub_overflow(changed.tv_sec, now.tv_sec, &seconds) || seconds > 1) return std::nullopt;
  if (changed.tv_nsec < 0 || changed.tv_nsec >= NS_PER_SECOND || now.tv_nsec < 0 || now.tv_nsec >= NS_PER_SECOND)
    return std::nullopt;
  const long ahead = static_cast<long>(seconds) * NS_PER_SECOND + (changed.tv_nsec - now.tv_nsec);
  if (ahead > MAX_TICK_WAIT_NS) return std::nullopt;
  return timespec{0, ahead + 1'000'000};
}

SourceAge source_age(const FileIdentity& identity, const timespec& start) {
  const Granularity granularity =
      identity.modified.tv_nsec == 0 && identity.changed.tv_nsec == 0 ? Granularity::Seconds : Granularity::Nanoseconds;
  const bool settled = older(identity.modified, start, granularity) && older(identity.changed, start, granularity);
  return settled ? SourceAge::Settled : SourceAge::TooNew;
}

ElfResult<SourceSnapshot> read_source(const std::filesystem::path& path) {
  UniqueFd fd;
  do {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::unexpected(os_error(errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(os_error(errno));

  SourceSnapshot snapshot;
  const bool regular = S_ISREG(status.st_mode);
  if (regular) {
    snapshot.identity = identity_of(status);
    snapshot.age = source_age(snapshot.identity, wait_past(snapshot.identity.changed));
  } else {
    snapshot.kind = SourceKind::Stream;
  }
  auto bytes = read_input(fd.get(), path.string(), SOURCE_LIMIT);
  if (!bytes) return std::unexpected(linker::io_error(bytes.error().message()));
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
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return changed();
  auto bytes = read_input(fd.get(), path.string(), SOURCE_LIMIT);
  if (!bytes || *bytes != snapshot.bytes) return changed();
  return {};
}

}  // namespace zeq::toolchain
