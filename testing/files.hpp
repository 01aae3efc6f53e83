// Small file helpers for tests; a failure fails the current test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::test {

void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The whole file; empty (and a test failure) when it cannot be read.
std::string read_text(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void make_executable(const std::filesystem::path& path);

// Paths inside the source tree and the build tree of the project.
std::filesystem::path source_path(const std::filesystem::path& relative);
std::filesystem::path build_path(const std::filesystem::path& relative);
// The programs built in this build tree, which the end-to-end tests run.
std::string codegen_tool();
std::string pkg_tool();
std::string cache_tool();
// The SDK stand-in built with the project: <build>/sdk, with bin/kvsc and bin/kvs-objdump.
std::filesystem::path sdk_root();
// device/static_runtime.S in the source tree, and its text.
std::filesystem::path runtime_source_path();
std::string runtime_source();

}  // namespace zeq::test
