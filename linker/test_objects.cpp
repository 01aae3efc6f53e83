// Test support: yaml2obj runs in a private temporary directory per call.
#include "linker/test_objects.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zeq::linker::testing {

// The text ends in a newline after the machine number, so a fixture appends its further top-level
// YAML keys straight after it.
std::string elf32_header() {
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: 0xF8\n";
}

// Differs from elf32_header() in the class alone.
std::string elf64_header() {
  return "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: 0xF8\n";
}

std::vector<std::uint8_t> yaml_object(std::string_view yaml) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
  // and it holds the real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "zeq-linker-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::filesystem::path dir = pattern;
  const auto input = dir / "in.yaml";
  const auto output = dir / "out.o";
  const auto errors = dir / "err.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before yaml2obj opens it.
  std::ofstream(input) << yaml;
  const std::string command =
      fmt::format("'{}' '{}' -o '{}' 2> '{}'", ZEQ_YAML2OBJ, input.string(), output.string(), errors.string());
  std::vector<std::uint8_t> bytes;
  if (std::system(command.c_str()) != 0) {
    // The tool's stderr was redirected to this file; it has to be read before the directory is
    // removed below.
    std::ifstream err(errors);
    ADD_FAILURE() << "yaml2obj failed: " << std::string(std::istreambuf_iterator<char>(err), {}) << "\n" << yaml;
  } else {
    std::ifstream in(output, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // With an error code, a failed cleanup neither throws nor fails the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return bytes;
}

ElfResult<LinkedImage> link_yaml(const std::vector<std::string>& yamls, const LinkOptions& options) {
  std::vector<std::vector<std::uint8_t>> buffers;
  // A failed conversion still adds an empty buffer, so buffer positions keep matching `yamls`.
  for (const std::string& yaml : yamls) buffers.push_back(yaml_object(yaml));
  // The spans point into `buffers`, so they are made only once it is complete.
  std::vector<std::span<const std::uint8_t>> spans(buffers.begin(), buffers.end());
  return link(spans, options);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // Two digits make one byte; a last unpaired digit is left out, so "abc" gives just 0xab. A pair
  // that does not start with a hex digit makes std::stoul throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return bytes;
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes) {
  // On entry `size` is the capacity; compress2 replaces it with the length written, hence the
  // resize afterwards.
  uLongf size = compressBound(bytes.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, bytes.data(), bytes.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 19);
  EXPECT_FALSE(ZSTD_isError(size));
  // ZSTD_compress returns a length or an error code in the same integer, so an error must not be
  // used as a size.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

}  // namespace zeq::linker::testing
