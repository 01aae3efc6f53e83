// Output files that are never seen half-written. The bytes go to a temporary
// file in the destination's directory (unnamed where the file system offers
// O_TMPFILE, so a killed process leaves nothing behind; otherwise a hidden
// name removed on failure), and one rename puts the complete file in place:
// the path always names either its previous contents or all of the new ones.
// A destination that exists and is not a regular file (a FIFO, a terminal,
// /dev/stdout) cannot be replaced and is written directly. A symbolic link is
// followed, so its target is replaced and the link stays; a replaced file
// keeps its permission bits (not its owner, nor its other hard links).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace zeq {

class OutputFile {
 public:
  // Opens the temporary file (or the destination itself, for a non-regular
  // destination). `mode`, filtered through the umask as usual, applies to a
  // new file; an existing one keeps its own permissions.
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path, mode_t mode = 0666);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, discards what was written: the destination is untouched.
  ~OutputFile();

  int fd() const { return fd_.get(); }

  // Closes the file and puts it in place under the destination's name.
  std::expected<void, std::error_code> commit();

 private:
  OutputFile() = default;
  void discard();

  std::filesystem::path destination_;
  std::filesystem::path named_temporary_;  // empty for an unnamed temporary or a direct write
  UniqueFd fd_;
  bool direct_ = false;
};

// Writes every byte, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `text` to standard output; a failure is the report's error
// "write standard output" with the system's error as its cause.
std::expected<void, Error> write_standard_output(std::string_view text);

// Replaces the file at `path` with `bytes` through an OutputFile.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, mode_t mode = 0666);

}  // namespace zeq
