// A whole file's bytes, mapped when the kernel can map it and read otherwise.
//
// Mapping a regular file takes its pages straight from the page cache, while
// reading it would fill as many freshly allocated pages: for a file read
// once, and on machines where a fresh page is expensive, that is most of the
// cost of looking at it. Pipes, devices and files the kernel will not map are
// read. Either way the bytes stay put when the object moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace zeq {

class FileContents {
 public:
  // The file's bytes, or the operating system's error.
  static std::expected<FileContents, std::error_code> open(const std::filesystem::path& path);
  // The first `size` bytes of the open regular file `fd`, mapped; nothing
  // when the kernel will not map them (the caller reads them instead).
  static std::optional<FileContents> map(int fd, std::size_t size);
  // Bytes already in memory.
  static FileContents of(std::vector<std::uint8_t> bytes);

  FileContents() = default;
  FileContents(FileContents&& other) noexcept;
  FileContents& operator=(FileContents&& other) noexcept;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ~FileContents();

  std::span<const std::uint8_t> bytes() const {
    return mapped_ ? std::span<const std::uint8_t>(mapped_, size_) : std::span<const std::uint8_t>(copy_);
  }

 private:
  const std::uint8_t* mapped_ = nullptr;  // or nullptr when read into copy_
  std::size_t size_ = 0;
  std::vector<std::uint8_t> copy_;
};

}  // namespace zeq
