// The SDK's file access is the shared one; this only words its errors.
#include "sdk/file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/output_file.hpp"

namespace zeq::sdk {
namespace {

// Permissions of a written file before the umask.
constexpr mode_t OUTPUT_MODE = 0644;

std::unexpected<SdkError> io_failure(std::string_view what, const std::string& path, const std::error_code& error) {
  return sdk_error(SdkErrorKind::Io, fmt::format("cannot {} '{}': {}", what, path, error.message()));
}

std::string write_failure(const std::error_code& error) { return fmt::format("write failed: {}", error.message()); }

}  // namespace

SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path) {
  auto bytes = zeq::read_file(path);
  if (!bytes) return io_failure("read", path, bytes.error());
  return std::move(*bytes);
}

SdkResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto written = zeq::write_all(fd, bytes); !written) {
    return sdk_error(SdkErrorKind::Io, write_failure(written.error()));
  }
  return {};
}

// The three steps of zeq::replace_file, taken one by one so that the message
// says which of them failed.
SdkResult<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto file = OutputFile::create(path, OUTPUT_MODE);
  if (!file) return io_failure("create", path, file.error());
  if (auto written = zeq::write_all(file->fd(), bytes); !written) {
    return sdk_error(SdkErrorKind::Io, fmt::format("cannot write '{}': {}", path, write_failure(written.error())));
  }
  if (auto committed = file->commit(); !committed) {
    return io_failure("replace", path, committed.error());
  }
  return {};
}

}  // namespace zeq::sdk
