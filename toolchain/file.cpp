// std::filesystem reports the empty path as an error, but an empty cache root
// means the working directory, which always exists.
#include "toolchain/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace zeq::toolchain {

// The generic category reads the code as an errno value, so the text is the system's own message
// for it.
linker::ElfError os_error(int code) { return linker::io_error(std::error_code(code, std::generic_category())); }

linker::ElfError file_error(std::string_view action, const std::filesystem::path& path, const std::error_code& code) {
  return linker::io_error(std::string(action) + " " + path.string() + ": " + code.message());
}

linker::ElfError file_error(std::string_view action, const std::filesystem::path& path, int code) {
  return file_error(action, path, std::error_code(code, std::generic_category()));
}

ElfResult<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code code;
  // An existing directory returns false with a clear code, so the test below looks at the code and
  // not at the returned bool.
  std::filesystem::create_directories(path, code);
  if (code) return std::unexpected(linker::io_error(code));
  return {};
}

ElfResult<UniqueFd> create_file(const std::filesystem::path& path) {
  for (;;) {
    // O_EXCL makes a name that already exists fail with EEXIST, so two callers can never both
    // create it. The umask narrows mode 0666.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueFd(fd);
    // Only an interrupted open is tried again; EEXIST leaves the loop as an error.
    if (errno != EINTR) return std::unexpected(file_error("create", path, errno));
  }
}

}  // namespace zeq::toolchain
