// A fresh, empty directory for one test, removed with everything in it when
// the test ends. It lies under TMPDIR when set, otherwise /tmp.
#pragma once

#include <filesystem>

namespace zeq::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Canonical, so tests can compare it with paths the tool resolves.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zeq::test
