// Reads a file, or what is left on a descriptor, in one pass; retries
// interrupted reads.
#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "support/unique_fd.hpp"

namespace zeq {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return read_all(fd.get());
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd, std::size_t limit) {
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    // Never more than one byte past the limit, so an endless source costs nothing more.
    const std::size_t room = limit - std::min(limit, bytes.size());
    const std::size_t wanted = std::min(sizeof buffer, room == SIZE_MAX ? room : room + 1);
    const ssize_t n = ::read(fd, buffer, wanted);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (static_cast<std::size_t>(n) > room) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

}  // namespace zeq
