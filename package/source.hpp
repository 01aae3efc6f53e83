// Where a package's bytes come from: a file read once, from its start, in
// order (the reader's side of sink.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

namespace zeq::package {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the front of `buffer` with the next bytes: how many (0 only at the
  // end of the file), or the underlying input/output error.
  virtual std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
  // The whole file's size when it is known before reading (a regular file),
  // so that a file whose size disagrees with its framing is refused before
  // the rest is read; nothing for a stream, which can only be read to its end.
  virtual std::optional<std::uint64_t> size() const = 0;
};

// A source over an open file descriptor, which it does not own, read from
// where it stands. `size` is the file's size when the caller knows it.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::optional<std::uint64_t> size) : fd_(fd), size_(size) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint64_t> size() const override { return size_; }
  // How many bytes it has read: a package's size once the reader took it.
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  int fd_;
  std::optional<std::uint64_t> size_;
  std::uint64_t bytes_read_ = 0;
};

// Bytes already in memory, which must outlive the source (used by tests and
// the fuzzer).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace zeq::package
