// Whole-file reads and the system temporary directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zeq {

// The whole file, read in one pass; interrupted reads are retried.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

// TMPDIR when it is set, otherwise /tmp.
std::filesystem::path temporary_directory();

}  // namespace zeq
