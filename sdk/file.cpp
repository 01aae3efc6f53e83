// The SDK's file access is the shared one; this only words its errors.
#include "sdk/file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "support/output_file.hpp"

namespace zeq::sdk {
namespace {

// Permissions of a written file before the umask.
constexpr mode_t OUTPUT_MODE = 0644;

std::unexpected<SdkError> io_failure(std::string_view what, const std::string& path, const std::error_code& error) {
  return sdk_error(SdkErrorKind::Io, fmt::format("cannot {} '{}': {}", what, path, error.message()));
}

// Shared by file and standard output, so both word a failed write alike; only the file version
// puts the path in front.
std::string write_failure(const std::error_code& error) { return fmt::format("write failed: {}", error.message()); }

// Opens, writes and commits one output, each step's failure handed to `failed`.
template <typename Failed>
SdkResult<void> write_destination(const std::expected<Destination, std::error_code>& destination,
                                  std::span<const std::uint8_t> bytes, const Failed& failed) {
  // A destination that cannot be resolved is reported as the "create" step, just like a temporary
  // file that cannot be made.
  if (!destination) return failed("create", destination.error());
  auto file = OutputFile::create(*destination, OUTPUT_MODE);
  if (!file) return failed("create", file.error());
  if (auto written = zeq::write_all(file->fd(), bytes); !written) return failed("write", written.error());
  // The commit takes a span of outputs, so the single file is passed as a span of length one. It
  // must come after the write has succeeded, since this is the step that replaces the destination.
  if (auto committed = commit_outputs(std::span(&*file, 1)); !committed)
    return failed("replace", committed.error().error);
  return {};
}

}  // namespace

SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path, const InputLimit& limit) {
  auto bytes = read_input(path, limit);
  if (!bytes) {
    // Passing the bound is not a system failure, so the message is used whole, without "cannot
    // read" and a system error text.
    if (bytes.error().failure == InputFailure::TooLarge) return sdk_error(SdkErrorKind::Io, bytes.error().message());
    return io_failure("read", path, bytes.error().system);
  }
  return std::move(*bytes);
}

SdkResult<void> write_output(const std::string& path, std::span<const std::uint8_t> bytes) {
  return write_destination(resolve_destination(path), bytes, [&](std::string_view step, const std::error_code& error) {
    // The step names are the literals passed by write_destination and must match them. A full disk
    // gives "cannot write 'k.gp': write failed: No space left on device", while a refused create
    // gives "cannot create 'k.gp': Permission denied".
    if (step == "write")
      return sdk_error(SdkErrorKind::Io, fmt::format("cannot write '{}': {}", path, write_failure(error)));
    return io_failure(step, path, error);
  });
}

SdkResult<void> write_standard_output(std::span<const std::uint8_t> bytes) {
  // The step is ignored, so a failed create or replace also reads "write failed: ...".
  return write_destination(standard_output(), bytes, [](std::string_view, const std::error_code& error) {
    return sdk_error(SdkErrorKind::Io, write_failure(error));
  });
}

}  // namespace zeq::sdk
