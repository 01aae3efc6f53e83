// Loading a package file: the package reader reads it once, as far as its
// segment table announces, and the model owns what it read. A regular file
// whose size disagrees with its table is refused before the rest is read (a
// 2 GB sparse file costs one small read), and a stream (a pipe, a device such
// as /dev/zero) is read up to the announced size, never more than the
// reader's MAX_PACKAGE_BYTES. Standard input is always read as a stream: even
// when it is a regular file, it may have been read from before, and its size
// does not say where the package begins.
#include "zeq-pkg/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "package/reader.hpp"
#include "support/expected.hpp"
#include "support/unique_fd.hpp"
#include "zeq-pkg/describe.hpp"

namespace zeq::pkg {
namespace {

Error system_error(int code) { return make_error(std::error_code(code, std::generic_category()).message()); }

// The reader's messages quote package text (binding and call names, the
// target) as it is; the report escapes it.
Error read_error(const package::ReadError& error) {
  if (const auto* code = std::get_if<std::error_code>(&error)) return make_error(code->message());
  return chain(std::get<package::PackageError>(error));
}

// The size and the last change of a regular file: a file that was truncated,
// replaced by a copy or rewritten while it was read shows a different one.
bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

// The package in the open file `fd`. A regular file named on the command line
// is read with its size known, and must not change while it is read: the
// model is of the bytes of one version of the file, never a mix.
std::expected<PackageFile, Error> read_package(std::string name, int fd, bool standard_input) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(system_error(errno));
  const bool regular = !standard_input && S_ISREG(before.st_mode);
  package::FileSource source(fd, regular ? std::optional<std::uint64_t>(before.st_size) : std::nullopt);
  auto application = package::read_application(source);
  if (!application) return std::unexpected(read_error(application.error()));
  if (regular) {
    struct stat after {};
    if (::fstat(fd, &after) != 0) return std::unexpected(system_error(errno));
    if (!same_version(before, after)) return std::unexpected(make_error("the file changed while it was read"));
  }
  return PackageFile{std::move(name), source.bytes_read(), std::move(*application)};
}

}  // namespace

std::string package_name(std::string_view argument) {
  return std::string(argument == STANDARD_INPUT ? STANDARD_INPUT_NAME : argument);
}

std::expected<PackageFile, Error> load_package(const std::filesystem::path& path) {
  const std::string name = package_name(path.native());
  auto in_context = [&](Error error) { return std::unexpected(with_context("read " + name, std::move(error))); };
  const bool standard_input = path.native() == STANDARD_INPUT;
  const UniqueFd opened(standard_input ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!standard_input && !opened) return in_context(system_error(errno));
  auto file = read_package(name, standard_input ? STDIN_FILENO : opened.get(), standard_input);
  if (!file) return in_context(std::move(file.error()));
  return std::move(*file);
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

Error no_such_tile(const std::filesystem::path& path, std::uint32_t physical_tile, std::vector<std::uint32_t> tiles) {
  std::sort(tiles.begin(), tiles.end());
  return make_error(
      fmt::format("{} has no physical tile {} (it has tiles {})", path.string(), physical_tile, format_tiles(tiles)));
}

std::expected<const package::TileImage*, Error> require_tile(const PackageFile& file, std::uint32_t physical_tile) {
  if (const package::TileImage* tile = find_tile(file.application, physical_tile)) return tile;
  return std::unexpected(no_such_tile(file.path, physical_tile, sorted_tiles(file.application)));
}

}  // namespace zeq::pkg
