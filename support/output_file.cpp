// Temporary files live in the destination's directory so that the final
// rename never crosses a file system. An unnamed (O_TMPFILE) file gets a name
// only at commit, through /proc/self/fd, for the instant before the rename,
// with interruptions held back; a named one (where the file system has no
// unnamed files) is registered for removal on an interruption while it lives.
#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace zeq {
namespace {

std::error_code last_error_code() { return std::error_code(errno, std::generic_category()); }

std::unexpected<std::error_code> last_error() { return std::unexpected(last_error_code()); }

// ".zeq.<pid>.<n><random>.tmp" beside the destination: hidden, unlikely to
// collide, and as short whatever the destination is called, so that any name
// the file system accepts can be written; callers still create it
// exclusively and retry on a collision.
std::filesystem::path temporary_name(const std::filesystem::path& destination) {
  static std::atomic<unsigned> counter = 0;
  static thread_local std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  const std::string name =
      ".zeq." + std::to_string(::getpid()) + "." + std::to_string(counter++) + std::to_string(random()) + ".tmp";
  return destination.parent_path() / name;
}

constexpr int CREATE_ATTEMPTS = 64;

bool can_name_unnamed_files() { return ::access("/proc/self/fd", X_OK) == 0; }

constexpr int MAX_LINKS = 40;  // the kernel's own limit for one lookup

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process's descriptor directory as it resolves: /proc/<pid>/fd, or
// /proc/<pid>/task/<tid>/fd through /proc/thread-self.
bool is_descriptor_directory(const std::filesystem::path& directory) {
  const std::string own = "/proc/" + std::to_string(::getpid());
  const std::string text = directory.native();
  if (text == own + "/fd") return true;
  const std::string tasks = own + "/task/";
  if (!text.starts_with(tasks) || !text.ends_with("/fd")) return false;
  return all_digits(std::string_view(text).substr(tasks.size(), text.size() - tasks.size() - 3));
}

std::optional<struct stat> status_of_descriptor(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

// A descriptor's entry is a link to what it has open ("pipe:[...]", a deleted
// file's old name): the descriptor is the destination, and its number the
// entry's name. Any other name there is no descriptor, and nothing to write.
Destination descriptor_destination(std::filesystem::path path) {
  const std::string name = path.filename().native();
  if (!all_digits(name) || name.size() > 9) return Destination{DestinationKind::Replaced, std::move(path), -1, {}};
  const int descriptor = std::stoi(name);
  return Destination{DestinationKind::Descriptor, std::move(path), descriptor, status_of_descriptor(descriptor)};
}

// What is at `path` now, found by its one lstat (for anything but a link, the
// same as a stat), or the link's target to follow.
struct Found {
  std::optional<struct stat> file;
  bool link = false;
};

Found look_at(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return Found{status, S_ISLNK(status.st_mode)};
}

Destination existing_or_new(std::filesystem::path path, std::optional<struct stat> file) {
  const bool replaced = !file || S_ISREG(file->st_mode);
  return Destination{replaced ? DestinationKind::Replaced : DestinationKind::InPlace, std::move(path), -1, file};
}

class OutputFileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "output file"; }
  std::string message(int) const override { return "the descriptor's file is deleted or anonymous"; }
};

// A descriptor opened for writing, duplicated, so that the output's own
// close leaves the original open.
std::expected<UniqueFd, std::error_code> duplicate_for_writing(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  UniqueFd fd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (!fd) return last_error();
  return fd;
}

}  // namespace

std::expected<Destination, std::error_code> resolve_destination(const std::filesystem::path& name) {
  std::error_code code;
  std::filesystem::path current = std::filesystem::absolute(name, code);
  if (code) return std::unexpected(code);
  for (int links = 0; links <= MAX_LINKS; ++links) {
    const std::filesystem::path last = current.filename();
    if (last.empty() || last == "." || last == "..") {
      // A directory's own name: nothing can be written there, and opening it says so.
      auto whole = std::filesystem::weakly_canonical(current, code);
      if (code) return std::unexpected(code);
      Found found = look_at(whole);
      return existing_or_new(std::move(whole), found.file);
    }
    const std::filesystem::path directory = std::filesystem::weakly_canonical(current.parent_path(), code);
    if (code) return std::unexpected(code);
    current = directory / last;
    if (is_descriptor_directory(directory)) return descriptor_destination(std::move(current));
    const Found found = look_at(current);
    if (!found.link) return existing_or_new(std::move(current), found.file);
    const std::filesystem::path target = std::filesystem::read_symlink(current, code);
    if (code) return std::unexpected(code);
    current = target.is_absolute() ? target : directory / target;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

Destination standard_output() {
  return Destination{DestinationKind::StandardOutput, "/proc/" + std::to_string(::getpid()) + "/fd/1", STDOUT_FILENO,
                     status_of_descriptor(STDOUT_FILENO)};
}

std::error_code deleted_or_anonymous_file() {
  static const OutputFileErrorCategory category;
  return std::error_code(1, category);
}

std::expected<OutputFile, std::error_code> OutputFile::create(const Destination& destination, mode_t mode) {
  OutputFile file;
  file.destination_ = destination;
  switch (destination.kind) {
    case DestinationKind::StandardOutput: {
      auto fd = duplicate_for_writing(destination.descriptor);
      if (!fd) return std::unexpected(fd.error());
      file.fd_ = std::move(*fd);
      return file;
    }
    case DestinationKind::Descriptor: {
      // A deleted file (nlink 0, as are a memfd and an O_TMPFILE file) would
      // take the bytes where no one can find them; an anonymous inode (an
      // eventfd) has no file type at all. Asked now, not at resolution: the
      // descriptor is what it is when the output is opened.
      auto fd = duplicate_for_writing(destination.descriptor);
      if (!fd) return std::unexpected(fd.error());
      const std::optional<struct stat> status = status_of_descriptor(fd->get());
      if (!status) return last_error();
      if ((S_ISREG(status->st_mode) && status->st_nlink == 0) || (status->st_mode & S_IFMT) == 0)
        return std::unexpected(deleted_or_anonymous_file());
      file.fd_ = std::move(*fd);
      return file;
    }
    case DestinationKind::InPlace:
      file.fd_ = UniqueFd(::open(destination.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      if (!file.fd_) return last_error();
      return file;
    case DestinationKind::Replaced:
      break;
  }

  const std::filesystem::path directory = destination.path.parent_path();
  if (can_name_unnamed_files()) {
    file.fd_ = UniqueFd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    // Only a file system (or kernel) without unnamed files falls back to a name.
    if (!file.fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
  }
  for (int attempt = 0; !file.fd_; ++attempt) {
    if (attempt == CREATE_ATTEMPTS) return std::unexpected(std::make_error_code(std::errc::file_exists));
    const std::filesystem::path name = temporary_name(destination.path);
    // Registered before it is made, with interruptions held back until both
    // are done: one that lands in between finds either neither or both.
    const DeferInterrupts deferred;
    auto cleanup = InterruptCleanup::file(name);
    if (!cleanup) return std::unexpected(cleanup.error());
    file.fd_ = UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.fd_) {
      file.named_temporary_ = name;
      file.cleanup_ = std::move(*cleanup);
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  // A replaced file keeps its permission bits, as it did when it was written in
  // place; set-user-ID and the like stay behind, as the owner may have changed.
  if (destination.file && ::fchmod(file.fd_.get(), destination.file->st_mode & 0777) != 0) return last_error();
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      named_temporary_(std::exchange(other.named_temporary_, {})),
      cleanup_(std::exchange(other.cleanup_, std::nullopt)),
      fd_(std::move(other.fd_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    destination_ = std::move(other.destination_);
    named_temporary_ = std::exchange(other.named_temporary_, {});
    cleanup_ = std::exchange(other.cleanup_, std::nullopt);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  fd_.reset();
  if (named_temporary_.empty()) return;
  // Removed and forgotten at once: no interruption finds the name registered
  // once another process may have made it again.
  const DeferInterrupts deferred;
  ::unlink(named_temporary_.c_str());
  named_temporary_.clear();
  cleanup_.reset();
}

namespace {

// Exclusive locks on directories, each taken once, in the order of their
// device and inode numbers, and released together.
class DirectoryLocks {
 public:
  void lock(std::span<const std::filesystem::path> directories) {
    struct Held {
      dev_t device;
      ino_t inode;
      UniqueFd fd;
    };
    std::vector<Held> held;
    for (const std::filesystem::path& directory : directories) {
      UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat status {};
      if (!fd || ::fstat(fd.get(), &status) != 0) continue;  // written unlocked
      held.push_back(Held{status.st_dev, status.st_ino, std::move(fd)});
    }
    std::sort(held.begin(), held.end(),
              [](const Held& a, const Held& b) { return std::pair(a.device, a.inode) < std::pair(b.device, b.inode); });
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i > 0 && held[i].device == held[i - 1].device && held[i].inode == held[i - 1].inode) continue;
      int rc;
      do rc = ::flock(held[i].fd.get(), LOCK_EX);
      while (rc != 0 && errno == EINTR);
      if (rc == 0) fds_.push_back(std::move(held[i].fd));
    }
  }

 private:
  std::vector<UniqueFd> fds_;  // closing a descriptor releases its lock
};

}  // namespace

std::expected<void, CommitFailure> commit_outputs(std::span<OutputFile> files) {
  const auto failed = [](std::size_t index, std::error_code error) {
    return std::unexpected(CommitFailure{index, error});
  };
  // Some file systems report write failures only when a descriptor is closed,
  // and they do so at every close: closing a duplicate asks before any file
  // gets its name, so the named moment before the renames stays short.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].fd_) return failed(i, std::make_error_code(std::errc::bad_file_descriptor));
    if (const int duplicate = ::dup(files[i].fd_.get()); duplicate < 0 || ::close(duplicate) != 0)
      return failed(i, last_error_code());
  }

  std::vector<std::filesystem::path> directories;
  for (const OutputFile& file : files)
    if (file.destination_.kind == DestinationKind::Replaced)
      directories.push_back(file.destination_.path.parent_path());
  // One file is put in place whole by its rename alone; only a set needs
  // the locks, which also spares a lone output any wait for a stopped run.
  DirectoryLocks locks;
  if (directories.size() > 1) locks.lock(directories);

  const DeferInterrupts deferred;
  // A failure on the way discards every file not yet in place, temporaries
  // and all, before an interruption can find them named.
  const auto abandon = [&](std::size_t from, std::size_t index, std::error_code error) {
    for (std::size_t i = from; i < files.size(); ++i) files[i].discard();
    return failed(index, error);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    OutputFile& file = files[i];
    if (file.destination_.kind != DestinationKind::Replaced || !file.named_temporary_.empty()) continue;
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd_.get());
    for (int attempt = 0; file.named_temporary_.empty(); ++attempt) {
      if (attempt == CREATE_ATTEMPTS) return abandon(0, i, std::make_error_code(std::errc::file_exists));
      const std::filesystem::path name = temporary_name(file.destination_.path);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        file.named_temporary_ = name;
      else if (errno != EEXIST)
        return abandon(0, i, last_error_code());
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    OutputFile& file = files[i];
    if (file.destination_.kind == DestinationKind::Replaced) {
      if (::rename(file.named_temporary_.c_str(), file.destination_.path.c_str()) != 0)
        return abandon(i, i, last_error_code());
      file.named_temporary_.clear();
      file.cleanup_.reset();
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (::close(files[i].fd_.release()) != 0) return failed(i, last_error_code());
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A file never accepts zero bytes of a non-empty write; retrying would spin.
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, Error> write_standard_output(std::string_view text) {
  if (auto written = write_all(STDOUT_FILENO, text_bytes(text)); !written)
    return std::unexpected(with_context("write standard output", make_error(written.error().message())));
  return {};
}

}  // namespace zeq
