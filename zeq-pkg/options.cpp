// Strict decimal options of zeq-pkg.
#include "zeq-pkg/options.hpp"

#include <charconv>

namespace zeq::pkg {
namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  const char* end = text.data() + text.size();
  // The empty test comes first because text[0] needs a character to read. Requiring a digit there
  // turns away a sign or a space.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  const auto [ptr, error] = std::from_chars(text.data(), end, value, 10);
  // For 32 bits "4294967296" sets error, while "12x" parses as 12 but leaves ptr at the "x", short
  // of end.
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

CLI::Option* add_tile_option(CLI::App& command, std::string& tile, const std::string& description) {
  return command.add_option("--tile", tile, description)
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // CLI11 takes an empty string as success and other text as the error message.
            if (parse_u32(value)) return {};
            return "N must be an unsigned 32-bit decimal number: " + value;
          },
          "", "DECIMAL"));
}

}  // namespace zeq::pkg
