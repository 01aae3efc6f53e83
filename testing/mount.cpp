// unshare(CLONE_NEWNS) needs a single-threaded caller, which a test body is
// between the threads it joins; the namespace's mounts are made private first
// so that nothing propagates back to the machine's.
#include "testing/mount.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zeq::test {
namespace {

std::expected<void, std::string> enter_private_namespace() {
  static bool entered = false;
  if (entered) return {};
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(std::string("making mounts private: ") + std::strerror(errno));
  // Set only after both calls succeed, so a failed attempt is tried again by the next mount.
  entered = true;
  return {};
}

// Reads errno, so it has to be called straight after the system call that failed.
std::unexpected<std::string> failure(const char* what) {
  return std::unexpected(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::expected<ScopedMount, std::string> ScopedMount::tmpfs(const std::filesystem::path& where, std::size_t bytes) {
  if (auto entered = enter_private_namespace(); !entered) return std::unexpected(entered.error());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) return failure("mounting a tmpfs");
  return ScopedMount(where);
}

std::expected<ScopedMount, std::string> ScopedMount::read_only(const std::filesystem::path& directory) {
  if (auto entered = enter_private_namespace(); !entered) return std::unexpected(entered.error());
  // The bind makes the directory a mount of its own, so the remount below can change that mount's
  // flags without making the whole underlying file system read-only.
  if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failure("binding the directory");
  // Owned before the remount, so that if the remount fails the destructor takes the bind off
  // again.
  ScopedMount mounted(directory);
  if (::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    return failure("remounting read-only");
  return mounted;
}

// Empties the source's path, which tells its destructor to unmount nothing; otherwise the mount
// would vanish with the moved-from object.
ScopedMount::ScopedMount(ScopedMount&& other) noexcept : where_(std::exchange(other.where_, {})) {}

ScopedMount::~ScopedMount() {
  // MNT_DETACH takes the mount out of the tree at once, even if files on it are still open.
  if (!where_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
}

}  // namespace zeq::test
