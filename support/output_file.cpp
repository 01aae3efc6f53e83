// Temporary files live in the destination's directory so that the final
// rename never crosses a file system. An unnamed (O_TMPFILE) file gets a name
// only at commit, through /proc/self/fd, for the instant before the rename.
#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "support/bytes.hpp"

namespace zeq {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// ".zeq.<pid>.<n><random>.tmp" beside the destination: hidden, unlikely to
// collide, and as short whatever the destination is called, so that any name
// the file system accepts can be written; callers still create it
// exclusively and retry on a collision.
std::filesystem::path temporary_name(const std::filesystem::path& destination) {
  static std::atomic<unsigned> counter = 0;
  static thread_local std::minstd_rand random(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
  const std::string name =
      ".zeq." + std::to_string(::getpid()) + "." + std::to_string(counter++) + std::to_string(random()) + ".tmp";
  return directory_of(destination) / name;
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

class OutputFileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "output file"; }
  std::string message(int) const override { return "the descriptor's file is deleted or anonymous"; }
};

}  // namespace

std::expected<std::filesystem::path, std::error_code> write_destination(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::path current = std::filesystem::absolute(path, code);
  if (code) return std::unexpected(code);
  for (int links = 0; links <= MAX_LINKS; ++links) {
    const std::filesystem::path name = current.filename();
    if (name.empty() || name == "." || name == "..") {
      auto whole = std::filesystem::weakly_canonical(current, code);
      if (code) return std::unexpected(code);
      return whole;
    }
    const std::filesystem::path directory = std::filesystem::weakly_canonical(current.parent_path(), code);
    if (code) return std::unexpected(code);
    current = directory / name;
    // A descriptor's entry is a link to what it has open ("pipe:[...]", a
    // deleted file's old name): the descriptor is the destination.
    if (is_descriptor_directory(directory)) return current;
    const auto status = std::filesystem::symlink_status(current, code);
    if (code || status.type() != std::filesystem::file_type::symlink) return current;
    const std::filesystem::path target = std::filesystem::read_symlink(current, code);
    if (code) return std::unexpected(code);
    current = target.is_absolute() ? target : directory / target;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::optional<int> named_descriptor(const std::filesystem::path& path) {
  auto destination = write_destination(path);
  if (!destination || !is_descriptor_directory(destination->parent_path())) return std::nullopt;
  const std::string name = destination->filename().native();
  if (!all_digits(name) || name.size() > 9) return std::nullopt;
  return std::stoi(name);
}

std::error_code deleted_or_anonymous_file() {
  static const OutputFileErrorCategory category;
  return std::error_code(1, category);
}

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path, mode_t mode) {
  OutputFile file;
  auto destination = write_destination(path);
  if (!destination) return std::unexpected(destination.error());
  file.destination_ = std::move(*destination);
  const std::filesystem::path& target = file.destination_;

  if (const std::optional<int> descriptor = named_descriptor(target)) {
    const int flags = ::fcntl(*descriptor, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
      return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    struct stat status {};
    if (::fstat(*descriptor, &status) != 0) return last_error();
    // A deleted file (nlink 0, as are a memfd and an O_TMPFILE file) would
    // take the bytes where no one can find them; an anonymous inode (an
    // eventfd) has no file type at all.
    if ((S_ISREG(status.st_mode) && status.st_nlink == 0) || (status.st_mode & S_IFMT) == 0)
      return std::unexpected(deleted_or_anonymous_file());
    file.fd_ = UniqueFd(::fcntl(*descriptor, F_DUPFD_CLOEXEC, 0));
    if (!file.fd_) return last_error();
    file.direct_ = true;
    return file;
  }

  // Anything else that exists and is not a regular file is opened as given.
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    file.fd_ = UniqueFd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!file.fd_) return last_error();
    file.direct_ = true;
    return file;
  }

  const bool exists = ::stat(target.c_str(), &status) == 0;

  if (can_name_unnamed_files()) {
    file.fd_ = UniqueFd(::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    // Only a file system (or kernel) without unnamed files falls back to a name.
    if (!file.fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return last_error();
  }
  for (int attempt = 0; !file.fd_; ++attempt) {
    if (attempt == CREATE_ATTEMPTS) return std::unexpected(std::make_error_code(std::errc::file_exists));
    const std::filesystem::path name = temporary_name(target);
    file.fd_ = UniqueFd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.fd_)
      file.named_temporary_ = name;
    else if (errno != EEXIST)
      return last_error();
  }
  // A replaced file keeps its permission bits, as it did when it was written in
  // place; set-user-ID and the like stay behind, as the owner may have changed.
  if (exists && ::fchmod(file.fd_.get(), status.st_mode & 0777) != 0) return last_error();
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      named_temporary_(std::exchange(other.named_temporary_, {})),
      fd_(std::move(other.fd_)),
      direct_(other.direct_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    discard();
    destination_ = std::move(other.destination_);
    named_temporary_ = std::exchange(other.named_temporary_, {});
    fd_ = std::move(other.fd_);
    direct_ = other.direct_;
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  fd_.reset();
  if (!named_temporary_.empty()) ::unlink(named_temporary_.c_str());
  named_temporary_.clear();
}

std::expected<void, std::error_code> OutputFile::commit() {
  if (!fd_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  // Some file systems report write failures only when a descriptor is closed,
  // and they do so at every close: closing a duplicate asks before the file
  // gets its name, so the named moment before the rename stays two calls long.
  if (const int duplicate = ::dup(fd_.get()); duplicate < 0 || ::close(duplicate) != 0) return last_error();
  if (named_temporary_.empty() && !direct_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; named_temporary_.empty(); ++attempt) {
      if (attempt == CREATE_ATTEMPTS) return std::unexpected(std::make_error_code(std::errc::file_exists));
      const std::filesystem::path name = temporary_name(destination_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        named_temporary_ = name;
      else if (errno != EEXIST)
        return last_error();
    }
  }
  if (!direct_ && ::rename(named_temporary_.c_str(), destination_.c_str()) != 0) return last_error();
  named_temporary_.clear();
  if (::close(fd_.release()) != 0) return last_error();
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

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, mode_t mode) {
  auto file = OutputFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->fd(), bytes); !written) return written;
  return file->commit();
}

}  // namespace zeq
