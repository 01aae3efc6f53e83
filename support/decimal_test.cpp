// The strict decimal reader of the command lines.
#include "support/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zeq {
namespace {

// Checks parse_decimal on accepted and refused texts, at the limits of two integer widths.
TEST(Decimal, DigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
  };
  // An empty value means refusal. 4294967295 is the largest 32-bit value, so the next number must
  // fail rather than wrap to 0.
  const Case cases[] = {
      {"0", 0},           {"64", 64}, {"010", 10}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},   {"-1", {}},  {"+1", {}},
      {"0x10", {}},       {" 1", {}}, {"1 ", {}},  {"1e3", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal<std::uint32_t>(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace zeq
