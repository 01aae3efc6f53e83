// Where a package's bytes go: any destination that accepts sequential writes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zeq::package {

// Destination of a package: accepts sequential writes. A failed write returns
// the underlying input/output error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;
  // What a write failure names as its destination (a file's path); empty
  // when there is nothing to name.
  virtual std::string_view name() const { return {}; }
};

// A sink over an open file descriptor, which it does not own, named by the
// path its failures report.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::string_view name() const override { return name_; }

 private:
  int fd_;
  std::string name_;
};

// A sink that keeps the bytes in memory (used by tests).
class MemorySink final : public ByteSink {
 public:
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override {
    this->bytes.insert(this->bytes.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace zeq::package
