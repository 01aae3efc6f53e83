// Where a package's bytes go: any destination that accepts sequential writes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>
#include <vector>

namespace zeq::package {

// Destination of a package: accepts sequential writes. A failed write returns
// the underlying input/output error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
};

// A sink over an open file descriptor, which it does not own.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// A sink that keeps the bytes in memory.
class MemorySink final : public ByteSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    this->bytes.insert(this->bytes.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace zeq::package
