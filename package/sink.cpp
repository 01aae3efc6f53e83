// FileSink: full writes over a file descriptor that the caller owns.
#include "package/sink.hpp"

#include "support/output_file.hpp"

namespace zeq::package {

std::expected<void, std::error_code> FileSink::write(std::span<const std::uint8_t> bytes) {
  return write_all(fd_, bytes);
}

}  // namespace zeq::package
