// FileSource reads with interrupted reads retried; MemorySource copies.
#include "package/source.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeq::package {

std::expected<std::size_t, std::error_code> FileSource::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) {
      bytes_read_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    // EINTR means a signal arrived before anything was transferred, so the same buffer is offered
    // again. Other errors end the call with bytes_read_ unchanged.
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::expected<std::size_t, std::error_code> MemorySource::read(std::span<std::uint8_t> buffer) {
  // offset_ stays within bytes_, so the subtraction cannot wrap. With 10 bytes, offset 8 and a
  // 4-byte buffer, count is 2, then 0.
  const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
  if (count != 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
  offset_ += count;
  return count;
}

}  // namespace zeq::package
