// Whole-file input and output for the SDK tools. Output is written to a
// temporary file beside the destination and renamed into place, so a failed
// run never leaves a partial file under the destination's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/error.hpp"

namespace zeq::sdk {

SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path);

SdkResult<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes all bytes to a file descriptor (standard output for kvs-objdump).
SdkResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace zeq::sdk
