// std::filesystem reports the empty path as an error, but an empty cache root
// means the working directory, which always exists.
#include "toolchain/directory.hpp"

namespace zeq::toolchain {

linker::ElfResult<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code) return std::unexpected(linker::io_error(code));
  return {};
}

}  // namespace zeq::toolchain
