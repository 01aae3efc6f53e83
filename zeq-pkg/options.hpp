// Command-line options that several zeq-pkg commands share: numbers as strict
// decimal (CLI11's own conversion would take "010" as octal and "0x10" as
// hexadecimal) and the --tile option.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeq::pkg {

// `text` as an unsigned decimal number of the given width: digits only, no
// sign, no base prefix, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// --tile N into `tile` (left empty when absent), checked as a 32-bit decimal.
CLI::Option* add_tile_option(CLI::App& command, std::string& tile, const std::string& description);

}  // namespace zeq::pkg
