// POSIX file access with EINTR handling; errors carry the system message.
#include "sdk/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zeq::sdk {
namespace {

std::unexpected<SdkError> io_failure(std::string_view what, const std::string& path, int error) {
  return sdk_error(SdkErrorKind::Io, fmt::format("cannot {} '{}': {}", what, path,
                                                 std::strerror(error)));
}

}  // namespace

SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const auto n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return io_failure("read", path, error);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

SdkResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return sdk_error(SdkErrorKind::Io, fmt::format("write failed: {}", std::strerror(errno)));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

SdkResult<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const auto temporary = fmt::format("{}.tmp.{}", path, getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return io_failure("create", temporary, errno);
  auto written = write_all(fd, bytes);
  const int close_result = close(fd);
  if (written && close_result != 0) written = io_failure("write", temporary, errno);
  if (!written) {
    unlink(temporary.c_str());
    return sdk_error(SdkErrorKind::Io,
                     fmt::format("cannot write '{}': {}", temporary, written.error().message));
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return io_failure("replace", path, error);
  }
  return {};
}

}  // namespace zeq::sdk
