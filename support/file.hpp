// Whole-file reads and the system temporary directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zeq {

// The whole file, read in one pass; interrupted reads are retried.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// Everything left to read on `fd`, up to `limit` bytes; more than that is
// errc::file_too_large, found by reading one byte past the limit at most.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(int fd, std::size_t limit = SIZE_MAX);

// TMPDIR when it is set, otherwise /tmp.
std::filesystem::path temporary_directory();

}  // namespace zeq
