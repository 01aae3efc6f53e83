// Little-endian loads, stores and appends of unsigned integers: instruction
// words, ELF fields and file headers are all stored least significant byte
// first. Callers check bounds; these only move bytes.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeq {

template <std::unsigned_integral T>
constexpr T load_le(const std::uint8_t* bytes) {
  if
    consteval {
      T value = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
      return value;
    }
  // One load: the compiler does not merge a byte loop, and readers of large
  // tables spend their time here.
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* bytes, T value) {
  if
    consteval {
      for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
      return;
    }
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(bytes, &value, sizeof(T));
}

template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

constexpr std::uint32_t load_le32(const std::uint8_t* bytes) { return load_le<std::uint32_t>(bytes); }
constexpr void store_le32(std::uint8_t* bytes, std::uint32_t value) { store_le<std::uint32_t>(bytes, value); }
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_le<std::uint32_t>(out, value); }

// Bytes as lower-case hexadecimal, two digits each, nothing between them.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The value of one lower-case hexadecimal digit as to_hex (and printable()'s
// "\\xNN") writes it; nothing for any other character, upper case included.
constexpr std::optional<std::uint8_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// A tile address as the tools print it, in columns and in prose alike: "0x"
// and exactly eight lower-case hexadecimal digits ("0x0004c010"), so that
// addresses line up and read the same in every listing, trace and map.
std::string format_address(std::uint32_t address);

// 32-bit words as their little-endian bytes, one after another.
inline std::vector<std::uint8_t> le32_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) append_le32(bytes, word);
  return bytes;
}

// The bytes of a text, borrowed.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zeq
