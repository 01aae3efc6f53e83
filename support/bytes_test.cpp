// Hexadecimal text of bytes and addresses.
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zeq {
namespace {

// Checks both text encoders against fixed tables of values and expected strings.
TEST(Bytes, AddressesHaveEightDigits) {
  // Small values must be padded to eight digits, and the largest fills them exactly.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0x00000000"},          {0x4c010, "0x0004c010"},  {0xe8000, "0x000e8000"},
      {0xdeadbeef, "0xdeadbeef"}, {0xabcdef, "0x00abcdef"}, {0xffffffff, "0xffffffff"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(format_address(address), text) << address;
}

TEST(Bytes, HexOfBytes) {
  // Empty input gives empty text, and 0x0a must keep its leading zero.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, ""},
      {{0}, "00"},
      {{0x0a, 0xff, 0x10}, "0aff10"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(to_hex(bytes), text);
}

}  // namespace
}  // namespace zeq
