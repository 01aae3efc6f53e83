// The one hexadecimal encoder of byte strings, and the one form of addresses.
#include "support/bytes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zeq {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // Digit by digit: show --json writes every byte of a package this way.
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(2 * bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0xf];
  }
  return text;
}

std::string format_address(std::uint32_t address) { return fmt::format("0x{:08x}", address); }

}  // namespace zeq
