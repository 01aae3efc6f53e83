// The one reader of decimal numbers on the tools' command lines: digits only,
// no sign, no base prefix, no white space, and no value beyond the type. (A
// command-line library's own conversion takes "010" as octal and "0x10" as
// hexadecimal.)
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace zeq {

template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  // from_chars alone would take a leading '-' for unsigned types' negation.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace zeq
