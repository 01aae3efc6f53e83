// lstat, not stat: a symbolic link in the root's place is refused rather than
// followed to wherever its owner pointed it.
#include "toolchain/shared_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "support/expected.hpp"
#include "toolchain/directory.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {
namespace {

enum class Presence { Missing, Present };

linker::ElfResult<Presence> check_shared_root(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return Presence::Missing;
    return std::unexpected(file_error("examine", path, errno));
  }
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(linker::io_error(fmt::format("kernel cache root {} {}", path.string(), reason)));
  };
  if (S_ISLNK(status.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(status.st_mode)) return refuse("is not a directory");
  if (status.st_uid != ::geteuid()) return refuse("belongs to another user");
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("is writable by other users");
  return Presence::Present;
}

}  // namespace

linker::ElfResult<void> check_cache_root(const CacheRoot& root) {
  if (root.kind != CacheRootKind::SharedTemporary) return {};
  ZEQ_TRY(check_shared_root(root.path));
  return {};
}

linker::ElfResult<void> make_cache_root(const CacheRoot& root) {
  if (root.kind != CacheRootKind::SharedTemporary) return make_directories(root.path);
  ZEQ_TRY(make_directories(root.path.parent_path()));
  if (::mkdir(root.path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(file_error("create directory", root.path, errno));
  // Whoever created it, it is used only if it passes the check now.
  ZEQ_TRY_ASSIGN(const Presence presence, check_shared_root(root.path));
  if (presence == Presence::Missing) return std::unexpected(file_error("create directory", root.path, ENOENT));
  return {};
}

}  // namespace zeq::toolchain
