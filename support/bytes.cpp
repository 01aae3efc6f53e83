// The one hexadecimal encoder of byte strings.
#include "support/bytes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zeq {

std::string to_hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

}  // namespace zeq
