// The bounded reader: one loop that reads at most one byte past the bound, so
// that an endless source costs no more than a bounded one.
#include "support/input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "support/unique_fd.hpp"

namespace zeq {
namespace {

// `code` is an errno value. The generic category turns it into the system's own text, which
// InputError::message() returns unchanged.
InputError system_error(int code, std::string_view name, const InputLimit& limit) {
  return InputError{InputFailure::System, std::error_code(code, std::generic_category()), std::string(name), limit};
}

// Reads until the end or one byte past the bound, handing each piece over.
InputResult<std::uint64_t> read_chunks(int fd, std::string_view name, const InputLimit& limit,
                                       const InputChunk& chunk) {
  // Every piece is a view into this buffer and the next read overwrites it, so `chunk` must use or
  // copy the bytes before it returns.
  std::uint8_t buffer[1 << 16];
  std::uint64_t total = 0;
  for (;;) {
    const std::uint64_t room = limit.bytes - std::min(limit.bytes, total);
    // Asking for one byte more than the room left tells an input that ends at the bound from one
    // that goes on: with a bound of 10 and 10 bytes read, room is 0 and one byte is requested, so
    // 0 means the end and 1 means too large. With room at UINT64_MAX, room + 1 would wrap to 0,
    // and an empty read would pass for the end of the input.
    const std::uint64_t wanted = room == UINT64_MAX ? sizeof buffer : std::min<std::uint64_t>(sizeof buffer, room + 1);
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(wanted));
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno, name, limit));
    }
    // This check comes before the hand-over, so a piece that crosses the bound is dropped whole
    // and `total` never exceeds limit.bytes.
    if (static_cast<std::uint64_t>(n) > room)
      return std::unexpected(InputError{InputFailure::TooLarge, std::make_error_code(std::errc::file_too_large),
                                        std::string(name), limit});
    chunk(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
}

InputResult<UniqueFd> open_input(const std::filesystem::path& path, const InputLimit& limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno, path.string(), limit));
  return fd;
}

}  // namespace

// `limit.what` is a string_view, so the text behind it must outlive the error.
std::string InputError::message() const {
  if (failure == InputFailure::TooLarge)
    return fmt::format("{} {} holds more than {} bytes", limit.what, name, limit.bytes);
  return system.message();
}

InputResult<std::vector<std::uint8_t>> read_input(int fd, std::string_view name, const InputLimit& limit) {
  std::vector<std::uint8_t> bytes;
  // A regular file says how much to expect; never more than the bound is reserved.
  struct stat status {};
  // The size is only a hint: if fstat fails, or for a pipe or a file reporting size 0, nothing is
  // reserved and the vector grows as pieces arrive. A file that grows after this call is still
  // held to the bound by read_chunks.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
    bytes.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), limit.bytes)));
  auto read = read_chunks(fd, name, limit, [&](std::span<const std::uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return bytes;
}

InputResult<std::vector<std::uint8_t>> read_input(const std::filesystem::path& path, const InputLimit& limit) {
  auto fd = open_input(path, limit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_input(fd->get(), path.string(), limit);
}

InputResult<std::uint64_t> stream_input(int fd, std::string_view name, const InputLimit& limit,
                                        const InputChunk& chunk) {
  return read_chunks(fd, name, limit, chunk);
}

// Pieces handed over before a failure are not taken back, so a caller that hashes or compares must
// discard its partial result on error.
InputResult<std::uint64_t> stream_input(const std::filesystem::path& path, const InputLimit& limit,
                                        const InputChunk& chunk) {
  auto fd = open_input(path, limit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_chunks(fd->get(), path.string(), limit, chunk);
}

}  // namespace zeq
