/*
 * Writes and reads whole files for tests and resolves paths against the source and build trees,
 * whose roots the build passes in as macros. The text and byte forms share one writer and one
 * reader, so a failure is reported in one place. Such a failure is recorded without stopping the
 * test, so callers go on, after a failed read with empty contents.
 */
#include "testing/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/input.hpp"

#if !defined(ZEQ_SOURCE_DIR) || !defined(ZEQ_BINARY_DIR)
#error "ZEQ_SOURCE_DIR and ZEQ_BINARY_DIR must name the source and build trees"
#endif

namespace zeq::test {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) ADD_FAILURE() << "cannot write " << path;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // The view only borrows the vector's storage, which outlives the call.
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  // Tests read what they made: a bound far past any of them.
  auto bytes = read_input(path, InputLimit{"test file", std::uint64_t{1} << 32});
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().message();
    return {};
  }
  // `bytes` is the wrapper around the vector, so the move must be spelled out to avoid copying the
  // contents.
  return std::move(*bytes);
}

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

void make_executable(const std::filesystem::path& path) {
  using std::filesystem::perms;
  // This replaces the whole mode with 0755 instead of adding bits to it.
  std::filesystem::permissions(
      path, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
}

std::filesystem::path source_path(const std::filesystem::path& relative) {
  // An absolute argument would replace the root, as the path operator / does.
  return std::filesystem::path(ZEQ_SOURCE_DIR) / relative;
}

std::filesystem::path build_path(const std::filesystem::path& relative) {
  return std::filesystem::path(ZEQ_BINARY_DIR) / relative;
}

std::string codegen_tool() { return ZEQ_CODEGEN_TOOL; }

std::string pkg_tool() { return ZEQ_PKG_TOOL; }

std::string cache_tool() { return ZEQ_CACHE_TOOL; }

std::filesystem::path sdk_root() { return build_path("sdk"); }

std::filesystem::path runtime_source_path() { return source_path("device/static_runtime.S"); }

std::string runtime_source() { return read_text(runtime_source_path()); }

}  // namespace zeq::test
