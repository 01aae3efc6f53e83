// FileSink: full writes over a file descriptor that the caller owns.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "package/sink.hpp"

namespace zeq::package {

std::expected<void, std::string> FileSink::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::generic_category().message(errno));
    }
    // A regular file or pipe never accepts zero bytes of a non-empty write;
    // retrying would spin, so treat it as the device failing.
    if (written == 0) return std::unexpected(std::generic_category().message(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace zeq::package
