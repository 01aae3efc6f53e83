// Input and output for the SDK tools: the shared bounded reader and the
// shared output files, with their failures turned into SdkError messages
// that name the path. Output goes through a temporary file that one rename
// puts in place, so a failed run never leaves a partial file under the
// destination's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/error.hpp"
#include "support/input.hpp"

namespace zeq::sdk {

// All of the file at `path`, at most `limit.bytes` of it: "cannot read
// '<path>': <system message>" when it cannot be read, and past the bound
// "<what> <path> holds more than <bytes> bytes".
SdkResult<std::vector<std::uint8_t>> read_file(const std::string& path, const InputLimit& limit);

// Writes `bytes` to the file at `path`: "cannot create|write|replace
// '<path>': ..." on failure; the destination is then left as it was.
SdkResult<void> write_output(const std::string& path, std::span<const std::uint8_t> bytes);

// Writes `bytes` to standard output (kvs-objdump's products); "write failed:
// <system message>" on failure.
SdkResult<void> write_standard_output(std::span<const std::uint8_t> bytes);

}  // namespace zeq::sdk
