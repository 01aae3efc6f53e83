// The one hexadecimal encoder of byte strings, and the one form of addresses.
#include "support/bytes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zeq {

std::string to_hex(std::span<const std::uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

std::string format_address(std::uint32_t address) { return fmt::format("0x{:08x}", address); }

}  // namespace zeq
