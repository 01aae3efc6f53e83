/*
 * Converts test bytes to and from readable hex, and compresses payloads with the real zlib and
 * zstd libraries. A compression failure is recorded as a failure of the running test.
 */
#include "testing/bytes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include "support/bytes.hpp"

namespace zeq::test {

std::string hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  // White space is already gone, so digits pair up across it: "0A ff" gives 0x0a, 0xff.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string hex_words(std::span<const std::uint32_t> words) {
  std::string text;
  for (std::uint32_t word : words) text += fmt::format("{}0x{:08X}", text.empty() ? "" : " ", word);
  return text;
}

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes) {
  // compress2 reads `size` as the buffer's capacity and overwrites it with the length produced,
  // hence the resize afterwards.
  uLongf size = compressBound(bytes.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, bytes.data(), bytes.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 19);
  EXPECT_FALSE(ZSTD_isError(size));
  // An error code is a huge size_t, which must not reach resize.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

}  // namespace zeq::test
