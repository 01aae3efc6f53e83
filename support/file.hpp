// Whole-file reads with the operating system's error on failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace zeq {

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace zeq
