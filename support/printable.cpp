// Escaping of untrusted text for the text forms, error reports and logs.
#include "support/printable.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "support/bytes.hpp"

namespace zeq {
namespace {

void escape_byte(std::string& out, std::uint8_t byte) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); }

// The length of the valid UTF-8 sequence at the start of `text` (2 to 4), or
// 0 when its first byte does not start one. The ranges of the second byte
// exclude overlong forms, surrogates and code points above U+10FFFF.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte >= 0x80) {
      const std::size_t length = sequence_length(text.substr(at));
      // U+0080-U+009F: the C1 controls, 0xc2 0x80 to 0xc2 0x9f.
      const bool c1 = length == 2 && byte == 0xc2 && static_cast<std::uint8_t>(text[at + 1]) <= 0x9f;
      if (length == 0 || c1) {
        for (std::size_t i = 0; i < (c1 ? 2 : 1); ++i) escape_byte(out, static_cast<std::uint8_t>(text[at + i]));
        at += c1 ? 2 : 1;
      } else {
        out.append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    switch (byte) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          escape_byte(out, byte);
        else
          out += static_cast<char>(byte);
    }
    ++at;
  }
  return out;
}

// Undoes each escape, then escapes the result again: what printable() would
// have written must be `shown` itself. That one comparison refuses every
// escape printable() does not use and every byte it would have escaped,
// without a second copy of its rules.
std::optional<std::string> unescape_printable(std::string_view shown) {
  std::string text;
  text.reserve(shown.size());
  for (std::size_t at = 0; at < shown.size(); ++at) {
    if (shown[at] != '\\') {
      text += shown[at];
      continue;
    }
    if (++at == shown.size()) return std::nullopt;
    switch (shown[at]) {
      case '0':
        text += '\0';
        break;
      case 't':
        text += '\t';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      case 'x': {
        if (shown.size() - at < 3) return std::nullopt;
        const auto high = hex_digit_value(shown[at + 1]);
        const auto low = hex_digit_value(shown[at + 2]);
        if (!high || !low) return std::nullopt;
        text += static_cast<char>(*high << 4 | *low);
        at += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (printable(text) != shown) return std::nullopt;
  return text;
}

}  // namespace zeq
