// Loading a package file: the whole file's bytes, then the package reader.
//
// A regular file is mapped rather than read: its pages come straight from the
// page cache, while reading it would fill as many freshly allocated pages,
// which costs about as much as reading the package's model does (a third of
// `zeq-pkg show` on the default package). Everything else (pipes, devices,
// directories, files the kernel will not map) is read.
#include "pkg/package_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "package/reader.hpp"
#include "pkg/describe.hpp"
#include "support/file.hpp"
#include "support/unique_fd.hpp"

namespace zeq::pkg {
namespace {

// A read-only private mapping of a whole file, unmapped when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base_ != MAP_FAILED) ::munmap(base_, size_);
  }

  // False when the kernel refuses; the caller reads the file instead.
  bool map(int fd, std::size_t size) {
    base_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    size_ = size;
    return base_ != MAP_FAILED;
  }

  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(base_), size_}; }

 private:
  void* base_ = MAP_FAILED;
  std::size_t size_ = 0;
};

}  // namespace

std::expected<PackageFile, Error> load_package(const std::filesystem::path& path) {
  const std::string context = "read " + path.string();
  auto failed = [&](const std::error_code& code) {
    return std::unexpected(with_context(context, make_error(code.message())));
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed({errno, std::generic_category()});
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return failed({errno, std::generic_category()});

  Mapping mapping;
  std::vector<std::uint8_t> copy;
  std::span<const std::uint8_t> bytes;
  if (S_ISREG(status.st_mode) && status.st_size > 0 &&
      mapping.map(fd.get(), static_cast<std::size_t>(status.st_size))) {
    bytes = mapping.bytes();
  } else {
    auto read = read_all(fd.get());
    if (!read) return failed(read.error());
    copy = std::move(*read);
    bytes = copy;
  }

  auto application = package::read_application(bytes);
  if (!application) return std::unexpected(with_context(context, chain(application.error())));
  return PackageFile{path, bytes.size(), std::move(*application)};
}

std::vector<std::uint32_t> sorted_tiles(const package::Application& application) {
  std::vector<std::uint32_t> tiles;
  tiles.reserve(application.tiles.size());
  for (const auto& tile : application.tiles) tiles.push_back(tile.physical_tile);
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

const package::TileImage* find_tile(const package::Application& application, std::uint32_t physical_tile) {
  for (const auto& tile : application.tiles)
    if (tile.physical_tile == physical_tile) return &tile;
  return nullptr;
}

std::expected<const package::TileImage*, Error> require_tile(const PackageFile& file,
                                                             std::uint32_t physical_tile) {
  if (const package::TileImage* tile = find_tile(file.application, physical_tile)) return tile;
  return std::unexpected(make_error(fmt::format("{} has no physical tile {} (it has tiles {})",
                                                file.path.string(), physical_tile,
                                                format_tiles(sorted_tiles(file.application)))));
}

}  // namespace zeq::pkg
