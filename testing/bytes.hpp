// Byte-buffer helpers for tests: hex text both ways, word listings and
// compressed payloads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::test {

// Two lower-case hex digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);
// The inverse of hex(); white space between bytes is ignored.
std::vector<std::uint8_t> from_hex(std::string_view text);
// 32-bit words as "0x0000ABCD 0x..." (upper-case digits), for instruction listings.
std::string hex_words(std::span<const std::uint32_t> words);

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes);

}  // namespace zeq::test
