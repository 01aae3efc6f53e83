// std::filesystem reports the empty path as an error, but an empty cache root
// means the working directory, which always exists.
#include "toolchain/directory.hpp"

#include <sys/stat.h>

#include "toolchain/os_error.hpp"

namespace zeq::toolchain {

linker::ElfResult<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code) return std::unexpected(file_error("create directory", path, code));
  return {};
}

linker::ElfResult<void> make_output_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (!path.empty() && ::lstat(path.c_str(), &status) == 0) return {};
  return make_directories(path);
}

}  // namespace zeq::toolchain
