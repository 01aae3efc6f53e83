// Output files that are never seen half-written. The bytes go to a temporary
// file in the destination's directory (unnamed where the file system offers
// O_TMPFILE, so a killed process leaves nothing behind; otherwise a hidden
// name removed on failure), and one rename puts the complete file in place:
// the path always names either its previous contents or all of the new ones.
// A destination that exists and is not a regular file (a FIFO, a terminal)
// cannot be replaced and is written directly. A name that stands for one of
// the process's open descriptors (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N) is written through that descriptor, as a shell's
// redirection set it up (appending, at its offset), and never reopened,
// truncated or renamed; one whose file is deleted or anonymous is refused. A
// symbolic link is followed, so its target is replaced and the link stays; a
// replaced file keeps its permission bits (not its owner, nor its other hard
// links).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

  // True when the destination is written in place (a descriptor, a FIFO, a
  // device): what is written shows at once, before any commit.
  bool in_place() const { return direct_; }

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

// Where a write to `path` lands, as the kernel resolves the name: the
// directories that exist physically (symbolic links and ".." followed), then
// the last component's symbolic links, even dangling ones (the write creates
// their target). A name in the process's own descriptor directory resolves
// to "/proc/<pid>/fd/N" and no further. The result is absolute, so two names
// of one destination resolve alike whether or not it exists yet.
std::expected<std::filesystem::path, std::error_code> write_destination(const std::filesystem::path& path);

// The descriptor that `path` stands for: 1 for /dev/stdout, 2 for
// /dev/stderr, N for /dev/fd/N or /proc/self/fd/N (or any name resolving
// there); nullopt for a name of anything else.
std::optional<int> named_descriptor(const std::filesystem::path& path);

// The error of a name that stands for a descriptor whose file is deleted or
// anonymous (a memfd, an O_TMPFILE file): its message is "the descriptor's
// file is deleted or anonymous".
std::error_code deleted_or_anonymous_file();

// Writes every byte, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `text` to standard output; a failure is the report's error
// "write standard output" with the system's error as its cause.
std::expected<void, Error> write_standard_output(std::string_view text);

// Replaces the file at `path` with `bytes` through an OutputFile.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, mode_t mode = 0666);

}  // namespace zeq
