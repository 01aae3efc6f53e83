// A package file as the commands see it: its path, its size and the model the
// package reader found in it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "package/application.hpp"
#include "support/error.hpp"

namespace zeq::pkg {

// The package argument that names standard input, and the name standard
// input goes by wherever a package's name is shown: headings, "Package ...",
// error reports.
inline constexpr std::string_view STANDARD_INPUT = "-";
inline constexpr std::string_view STANDARD_INPUT_NAME = "(standard input)";

// The name a package argument goes by: the argument, or STANDARD_INPUT_NAME.
// The text forms and error reports print it escaped (support/printable.hpp),
// as a file name may hold any byte but "/" and NUL; JSON carries it exactly.
std::string package_name(std::string_view argument);

struct PackageFile {
  std::filesystem::path path;  // the name it goes by (package_name)
  std::uint64_t size = 0;
  package::Application application;
};

// Reads and checks the file, as far as its segment table announces (see
// package_file.cpp); STANDARD_INPUT reads standard input, as a stream
// whatever it is. Errors carry the context line "read {name}" (name escaped)
// with the operating system's or the reader's error below it, package text
// in the latter escaped (support/printable.hpp).
std::expected<PackageFile, Error> load_package(const std::filesystem::path& path);

// The physical tile numbers of the package, ascending.
std::vector<std::uint32_t> sorted_tiles(const package::Application& application);

// The tile with that physical number, or nullptr.
const package::TileImage* find_tile(const package::Application& application, std::uint32_t physical_tile);

// The error "{path} has no physical tile N (it has tiles 0-63)", where
// `tiles` are the package's physical tile numbers in any order.
Error no_such_tile(const std::filesystem::path& path, std::uint32_t physical_tile, std::vector<std::uint32_t> tiles);

// The tile with that physical number, or the no_such_tile error.
std::expected<const package::TileImage*, Error> require_tile(const PackageFile& file, std::uint32_t physical_tile);

}  // namespace zeq::pkg
