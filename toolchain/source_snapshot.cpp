// The identity of a regular source is taken before its bytes are read: any
// write after that moment changes the size or the modification time, and a
// save that replaces the file changes the inode, so the check after the
// compile sees it even when the bytes happen to end up equal.
#include "toolchain/source_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "support/file.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {
namespace {

FileIdentity identity_of(const struct stat& status) {
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool same_identity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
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
