// Mounts for tests that need a file system to fail: a small tmpfs that runs
// out of space, or a read-only view of a directory. They are made in a private
// mount namespace of the test process (entered on first use, inherited by the
// programs it starts), so nothing shows outside it, and each is unmounted when
// its object dies. Mounting needs privilege: without it the factories say why,
// and the test skips.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace zeq::test {

class ScopedMount {
 public:
  // A tmpfs of `bytes` bytes on the existing directory `where`.
  static std::expected<ScopedMount, std::string> tmpfs(const std::filesystem::path& where, std::size_t bytes);
  // `directory` itself, bound onto its own path read-only: even root cannot write through it.
  static std::expected<ScopedMount, std::string> read_only(const std::filesystem::path& directory);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();

 private:
  explicit ScopedMount(std::filesystem::path where) : where_(std::move(where)) {}
  std::filesystem::path where_;
};

}  // namespace zeq::test
