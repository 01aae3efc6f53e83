// Mapping with MAP_POPULATE: the file is read whole anyway, and one call that
// maps every page costs less than a fault per page.
#include "support/file_contents.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "support/file.hpp"
#include "support/unique_fd.hpp"

namespace zeq {

// Gives a file's bytes through one of two backings: a private read-only mapping, or a vector
// filled by reading. A mapping is tried for regular files, and whatever is not mapped goes through
// read_all. The descriptor closes on return, which leaves an established mapping intact.
std::expected<FileContents, std::error_code> FileContents::open(const std::filesystem::path& path) {
  auto failed = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return failed();

  // st_size is a usable length for regular files only; a pipe has no such size. A failed mapping
  // is not an error, since the read below still follows.
  if (S_ISREG(status.st_mode))
    if (auto mapped = map(fd.get(), static_cast<std::size_t>(status.st_size))) return std::move(*mapped);
  auto read = read_all(fd.get());
  if (!read) return std::unexpected(read.error());
  return of(std::move(*read));
}

std::optional<FileContents> FileContents::map(int fd, std::size_t size) {
  // mmap rejects a zero length, so an empty file takes the read path and ends up as an empty
  // vector.
  if (size == 0) return std::nullopt;
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (base == MAP_FAILED) return std::nullopt;
  FileContents contents;
  contents.mapped_ = static_cast<const std::uint8_t*>(base);
  contents.size_ = size;
  return contents;
}

FileContents FileContents::of(std::vector<std::uint8_t> bytes) {
  FileContents contents;
  contents.copy_ = std::move(bytes);
  return contents;
}

// Clearing the source's pointer leaves one owner, so its destructor does not unmap pages the new
// object uses.
FileContents::FileContents(FileContents&& other) noexcept
    : mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      copy_(std::move(other.copy_)) {}

FileContents& FileContents::operator=(FileContents&& other) noexcept {
  // Without this test, self-assignment would unmap the object's own pages.
  if (this != &other) {
    if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), size_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    copy_ = std::move(other.copy_);
  }
  return *this;
}

FileContents::~FileContents() {
  if (mapped_) ::munmap(const_cast<std::uint8_t*>(mapped_), size_);
}

}  // namespace zeq
