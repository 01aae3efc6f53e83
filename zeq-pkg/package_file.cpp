// Loading a package file: the whole file's bytes (mapped where the kernel
// allows), then the package reader.
#include "zeq-pkg/package_file.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "package/reader.hpp"
#include "zeq-pkg/describe.hpp"
#include "support/expected.hpp"
#include "support/file_contents.hpp"

namespace zeq::pkg {
namespace {

std::expected<FileContents, Error> contents_of(const std::filesystem::path& path) {
  auto contents = FileContents::open(path);
  if (!contents) return std::unexpected(with_context("read " + path.string(), make_error(contents.error().message())));
  return std::move(*contents);
}

}  // namespace

std::expected<PackageFile, Error> load_package(const std::filesystem::path& path) {
  ZEQ_TRY_ASSIGN(const FileContents contents, contents_of(path));
  auto application = package::read_application(contents.bytes());
  if (!application) return std::unexpected(with_context("read " + path.string(), chain(application.error())));
  return PackageFile{path, contents.bytes().size(), std::move(*application)};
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

Error no_such_tile(const std::filesystem::path& path, std::uint32_t physical_tile,
                   std::vector<std::uint32_t> tiles) {
  std::sort(tiles.begin(), tiles.end());
  return make_error(fmt::format("{} has no physical tile {} (it has tiles {})", path.string(), physical_tile,
                                format_tiles(tiles)));
}

std::expected<const package::TileImage*, Error> require_tile(const PackageFile& file,
                                                             std::uint32_t physical_tile) {
  if (const package::TileImage* tile = find_tile(file.application, physical_tile)) return tile;
  return std::unexpected(no_such_tile(file.path, physical_tile, sorted_tiles(file.application)));
}

}  // namespace zeq::pkg
