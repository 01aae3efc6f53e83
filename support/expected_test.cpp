// ZEQ_TRY and ZEQ_TRY_ASSIGN: the error passes up unchanged and moved, the
// value lands in the named variable, and the expression runs once.
#include "support/expected.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace zeq {
namespace {

// A move-only error proves the macros move rather than copy it.
struct MoveOnlyError {
  std::unique_ptr<std::string> text;
};

std::expected<int, MoveOnlyError> parse(int value, int& calls) {
  ++calls;
  if (value < 0) return std::unexpected(MoveOnlyError{std::make_unique<std::string>("negative")});
  return value * 2;
}

std::expected<void, MoveOnlyError> check(int value, int& calls) {
  ++calls;
  if (value == 0) return std::unexpected(MoveOnlyError{std::make_unique<std::string>("zero")});
  return {};
}

std::expected<std::string, MoveOnlyError> combine(int a, int b, int& calls) {
  ZEQ_TRY(check(a, calls));
  ZEQ_TRY_ASSIGN(const int doubled, parse(a, calls));
  int total = 0;
  ZEQ_TRY_ASSIGN(total, parse(b, calls));
  // A template argument list with a comma inside the expression.
  ZEQ_TRY_ASSIGN(auto pairs, std::expected<std::map<int, int>, MoveOnlyError>(std::map<int, int>{{doubled, total}}));
  return std::to_string(pairs.begin()->first + pairs.begin()->second);
}

TEST(Expected, TryPassesErrorsUpAndAssignsValues) {
  struct Case {
    int a, b;
    const char* value;  // nullptr when an error is expected
    const char* error;
    int calls;  // each expression is evaluated exactly once, and nothing after a failure
  };
  const Case cases[] = {
      {2, 3, "10", nullptr, 3},
      {0, 3, nullptr, "zero", 1},
      {-1, 3, nullptr, "negative", 2},
      {2, -3, nullptr, "negative", 3},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto result = combine(c.a, c.b, calls);
    EXPECT_EQ(calls, c.calls) << c.a << "," << c.b;
    if (c.value) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(*result.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace zeq
