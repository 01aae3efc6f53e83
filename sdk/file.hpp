// Whole-file input and output for the SDK tools: the shared file helpers,
// with their failures turned into SdkError messages that name the path.
// Output goes through a temporary file that one rename puts in place, so a
// failed run never leaves a partial file under the destination's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/error.hpp"

namespace zeq::sdk {

// "cannot read '<path>': <system message>" on failure.
SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path);

// "cannot create|write|replace '<path>': ..." on failure; the destination is
// then left as it was.
SdkResult<void> replace_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes all bytes to a file descriptor (standard output for kvs-objdump);
// "write failed: <system message>" on failure.
SdkResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace zeq::sdk
