// FileSource reads through the one system read (support/input.hpp); MemorySource copies.
#include "package/source.hpp"

#include <algorithm>
#include <cstring>

#include "support/input.hpp"

namespace zeq::package {

// Both sources hand out bytes in order and advance their own counter by what each read delivered;
// a failed file read leaves bytes_read_ unchanged and passes the error on.
std::expected<std::size_t, std::error_code> FileSource::read(std::span<std::uint8_t> buffer) {
  const auto got = read_some(fd_, buffer);
  if (got) bytes_read_ += *got;
  return got;
}

std::expected<std::size_t, std::error_code> MemorySource::read(std::span<std::uint8_t> buffer) {
  // Ten bytes read through a buffer of four give 4, 4, 2, then 0.
  const std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
  if (count != 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
  offset_ += count;
  return count;
}

}  // namespace zeq::package
