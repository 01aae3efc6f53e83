// Loading a package file. The file is read as far as its segment table
// announces and no further: first the table, then exactly the bytes it
// announces. A regular file whose size disagrees with its table is refused
// before the rest is read (a 2 GB sparse file costs one small read), and a
// stream (a pipe, a device such as /dev/zero) is read up to the announced
// size, never more than the reader's MAX_PACKAGE_BYTES, and then tested for
// one byte more. Standard input is always read as a stream: even when it is a
// regular file, it may have been read from before, and neither its size nor
// a mapping from its start says where the package begins.
#include "zeq-pkg/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "package/reader.hpp"
#include "zeq-pkg/describe.hpp"
#include "support/printable.hpp"
#include "support/expected.hpp"
#include "support/file_contents.hpp"
#include "support/unique_fd.hpp"

namespace zeq::pkg {
namespace {

// A stream grows its buffer by at most this much at a time, so that a stream
// that announces much and ends early costs what it sent.
constexpr std::size_t STREAM_CHUNK = 1 << 20;

// The bytes of the file read so far.
struct Reading {
  int fd = -1;
  std::vector<std::uint8_t> bytes;
  bool ended = false;  // the file ended before the bytes asked for
};

// Reads until `bytes` holds `size` bytes or the file ends.
std::expected<void, std::error_code> read_up_to(Reading& reading, std::uint64_t size) {
  std::vector<std::uint8_t>& bytes = reading.bytes;
  while (bytes.size() < size) {
    const std::size_t have = bytes.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - have, STREAM_CHUNK));
    bytes.resize(have + want);
    const ssize_t got = ::read(reading.fd, bytes.data() + have, want);
    if (got < 0) {
      bytes.resize(have);
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes.resize(have + static_cast<std::size_t>(got));
    if (got == 0) {
      reading.ended = true;
      return {};
    }
  }
  return {};
}

// The error of a package: the reader's messages, with the package text they
// quote (binding and call names, the target) escaped for the terminal.
Error package_error(const package::PackageError& error) {
  Error chained = chain(error);
  for (std::string& message : chained.messages) message = printable(message);
  return chained;
}

// How a file is read: by what it is (a regular file is checked against its
// size and mapped), or as a stream whatever it is.
enum class ReadingMode { ByKind, Stream };

// The bytes the file's framing announces, or why the file is not a package.
// A file that ends early is the reader's to describe: it sees all there is.
// A regular file that agrees with its framing is mapped rather than read: on
// these machines each freshly allocated page costs about 18 us, and reading
// the default package into memory took a quarter of `run`'s time.
std::expected<FileContents, Error> read_framed(int fd, ReadingMode mode) {
  using Failure = std::expected<FileContents, Error>;
  auto system = [](std::error_code code) -> Failure { return std::unexpected(make_error(code.message())); };
  auto invalid = [](const package::PackageError& error) -> Failure { return std::unexpected(package_error(error)); };
  auto whole = [&](Reading& reading) -> Failure {
    auto application = package::read_application(reading.bytes);
    if (!application) return invalid(application.error());
    return FileContents::of(std::move(reading.bytes));  // a file shorter than its framing is never a package
  };

  struct stat status {};
  if (::fstat(fd, &status) != 0) return system(std::error_code(errno, std::generic_category()));
  const bool regular = mode == ReadingMode::ByKind && S_ISREG(status.st_mode);
  Reading reading{fd, {}, false};

  if (auto read = read_up_to(reading, 8); !read) return system(read.error());
  if (reading.ended) return whole(reading);
  const auto table = package::segment_table_bytes(reading.bytes);
  if (!table) return invalid(table.error());
  if (auto read = read_up_to(reading, *table); !read) return system(read.error());
  if (reading.ended) return whole(reading);
  const auto size = package::message_bytes(reading.bytes);
  if (!size) return invalid(size.error());
  if (regular) {
    if (auto agrees = package::check_file_size(*size, static_cast<std::uint64_t>(status.st_size)); !agrees)
      return invalid(agrees.error());
    if (auto mapped = FileContents::map(fd, static_cast<std::size_t>(*size))) return std::move(*mapped);
    reading.bytes.reserve(static_cast<std::size_t>(*size));
  }
  if (auto read = read_up_to(reading, *size); !read) return system(read.error());
  if (reading.ended) return whole(reading);
  if (!regular) {
    // One byte more says whether anything follows; a stream cannot say how much.
    if (auto read = read_up_to(reading, *size + 1); !read) return system(read.error());
    if (!reading.ended)
      return invalid(package::invalid_package(
          fmt::format("more bytes follow the {} bytes of the message", *size)));
  }
  return FileContents::of(std::move(reading.bytes));
}

}  // namespace

std::string package_name(std::string_view argument) {
  return std::string(argument == STANDARD_INPUT ? STANDARD_INPUT_NAME : argument);
}

std::expected<PackageFile, Error> load_package(const std::filesystem::path& path) {
  const std::string name = package_name(path.native());
  auto in_context = [&](Error error) { return std::unexpected(with_context("read " + printable(name), std::move(error))); };
  const bool standard_input = path.native() == STANDARD_INPUT;
  const UniqueFd opened(standard_input ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!standard_input && !opened)
    return in_context(make_error(std::error_code(errno, std::generic_category()).message()));
  auto bytes = standard_input ? read_framed(STDIN_FILENO, ReadingMode::Stream)
                              : read_framed(opened.get(), ReadingMode::ByKind);
  if (!bytes) return in_context(std::move(bytes.error()));
  // The model keeps its segment bytes in the file's memory.
  const auto contents = std::make_shared<const FileContents>(std::move(*bytes));
  auto application = package::read_application(SharedBytes(contents, contents->bytes()));
  if (!application) return in_context(package_error(application.error()));
  return PackageFile{name, contents->bytes().size(), std::move(*application)};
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
  return make_error(fmt::format("{} has no physical tile {} (it has tiles {})", printable(path.string()), physical_tile,
                                format_tiles(tiles)));
}

std::expected<const package::TileImage*, Error> require_tile(const PackageFile& file,
                                                             std::uint32_t physical_tile) {
  if (const package::TileImage* tile = find_tile(file.application, physical_tile)) return tile;
  return std::unexpected(no_such_tile(file.path, physical_tile, sorted_tiles(file.application)));
}

}  // namespace zeq::pkg
