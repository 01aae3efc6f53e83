// Output files that are never seen half-written, and one way to write each:
// resolve the name once (resolve_destination), open it (OutputFile::create),
// write to its descriptor, and put it in place together with the other
// outputs of the same run (commit_outputs).
//
// The bytes go to a temporary file in the destination's directory (unnamed
// where the file system offers O_TMPFILE, so a killed process leaves nothing
// behind; otherwise a hidden name that is removed on failure and on an
// interruption, support/interruption.hpp), and one rename puts the complete
// file in place: the path always names either its previous contents or all
// of the new ones. A destination that exists and is not a regular file (a
// FIFO, a terminal) cannot be replaced and is written directly. A name that
// stands for one of the process's open descriptors (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N) is written through that
// descriptor, as a shell's redirection set it up (appending, at its offset),
// and never reopened, truncated or renamed; one whose file is deleted or
// anonymous is refused. A symbolic link is followed, so its target is
// replaced and the link stays; a replaced file keeps its permission bits
// (not its owner, nor its other hard links).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "support/error.hpp"
#include "support/interruption.hpp"
#include "support/unique_fd.hpp"

namespace zeq {

enum class DestinationKind {
  Replaced,        // a regular file, or nothing yet: written beside it, then renamed over it
  InPlace,         // exists and is not a regular file (a FIFO, a device): opened and written as it is
  Descriptor,      // a name of one of the process's open descriptors: written through it
  StandardOutput,  // the process's standard output, asked for as such: written through it as it is
};

// Where a write to a name lands, as the kernel resolves the name when it is
// resolved: the directories that exist physically (symbolic links and ".."
// followed), then the last component's symbolic links, even dangling ones
// (the write creates their target). Everything that later compares, opens or
// replaces the output works from this one resolution.
struct Destination {
  DestinationKind kind = DestinationKind::Replaced;
  // Absolute, so that two names of one destination resolve alike whether or
  // not it exists yet; "/proc/<pid>/fd/N" for a descriptor.
  std::filesystem::path path;
  int descriptor = -1;  // for Descriptor and StandardOutput
  // What is there now, links followed (for a descriptor: what it has open);
  // nullopt when nothing is, or it cannot be examined.
  std::optional<struct stat> file;
};

// Resolves `name` once: one lstat of each name on the way, none of them
// repeated. Fails only when the name cannot be followed at all (the working
// directory is gone, a loop of links); a destination that does not exist is
// resolved, and opening it reports why it cannot be made.
std::expected<Destination, std::error_code> resolve_destination(const std::filesystem::path& name);

// The process's standard output.
Destination standard_output();

// The error of a name that stands for a descriptor whose file is deleted or
// anonymous (a memfd, an O_TMPFILE file): its message is "the descriptor's
// file is deleted or anonymous".
std::error_code deleted_or_anonymous_file();

// Which of the files failed to be put in place, and why.
struct CommitFailure {
  std::size_t index = 0;
  std::error_code error;
};

class OutputFile {
 public:
  // Opens the temporary file (or the destination itself, when it is not
  // replaced). `mode`, filtered through the umask as usual, applies to a new
  // file; an existing one keeps its own permissions.
  static std::expected<OutputFile, std::error_code> create(const Destination& destination, mode_t mode = 0666);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Without a commit, discards what was written: a replaced destination is
  // untouched (what was written in place stays written).
  ~OutputFile();

  int fd() const { return fd_.get(); }
  const Destination& destination() const { return destination_; }

 private:
  friend std::expected<void, CommitFailure> commit_outputs(std::span<OutputFile> files);
  OutputFile() = default;
  void discard();

  Destination destination_;
  std::filesystem::path named_temporary_;    // empty for an unnamed temporary or a direct write
  std::optional<InterruptCleanup> cleanup_;  // removes a named temporary on an interruption
  UniqueFd fd_;
};

// Closes every file and puts the replaced ones in place under their
// destinations' names, together: with interruptions held back, every
// temporary is named first and then each is renamed, and when there are
// several, under an exclusive lock (flock) on each of their directories,
// taken in one fixed order so that runs committing at once never wait for
// each other in a circle. Runs that commit the same destinations at once
// thus leave all of one run's files, never a mix; a failure before the first
// rename leaves every destination as it was. The locks are held for the
// renames only, but a run stopped then (SIGSTOP) holds back the others'
// commits into those directories until it goes on. A directory that cannot
// be opened or locked (one without read permission) is written unlocked.
std::expected<void, CommitFailure> commit_outputs(std::span<OutputFile> files);

// Writes every byte, retrying short and interrupted writes.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `text` to standard output; a failure is the report's error
// "write standard output" with the system's error as its cause.
std::expected<void, Error> write_standard_output(std::string_view text);

}  // namespace zeq
