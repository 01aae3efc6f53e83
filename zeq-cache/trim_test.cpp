// The trim limit's text and the trim policy: least recently used first, until
// the cache fits.
#include "zeq-cache/trim.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zeq::cache {
namespace {

TEST(TrimLimitText, Sizes) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"1234B", 1234},
      {"5K", 5'000},
      {"5k", 5'000},
      {"5M", 5'000'000},
      {"5G", 5'000'000'000},
      {"5", 5'000'000'000},
      {"5Ki", 5 * 1024},
      {"5Mi", 5 * 1024 * 1024},
      {"5Gi", 5ull * 1024 * 1024 * 1024},
      {"18446744073709551615B", 18446744073709551615ull},
      {"18446744073709551616B", std::nullopt},
      {"18446744074G", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1K", std::nullopt},
      {"+1K", std::nullopt},
      {"1.5G", std::nullopt},
      {"1 G", std::nullopt},
      {"1T", std::nullopt},
      {"1KB", std::nullopt},
      {"1ki", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size(text), bytes) << text;
}

TEST(TrimLimitText, Ages) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"3", 3 * 86400},
      {"3d", 3 * 86400},
      {"90s", 90},
      {"0s", 0},
      {"213503982334601d", 213503982334601ull * 86400},
      {"213503982334602d", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"1h", std::nullopt},
      {"-1", std::nullopt},
      {"1.5d", std::nullopt},
      {"1D", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_age(text), seconds) << text;
}

CachedEntry entry(const std::string& key, std::uint64_t bytes, std::int64_t last_used) {
  return CachedEntry{key, bytes, last_used, std::nullopt};
}

std::vector<std::string> keys(const std::vector<CachedEntry>& entries, const std::vector<std::size_t>& indices) {
  std::vector<std::string> result;
  for (const std::size_t index : indices) result.push_back(entries[index].key);
  return result;
}

// Four entries of 100 bytes each but d (50), last used at 40, 10, 30, 10
// (c before b by key at the same time): 350 bytes in all.
const std::vector<CachedEntry> ENTRIES = {entry("a", 100, 40), entry("c", 100, 10), entry("d", 50, 30),
                                          entry("b", 100, 10)};

TEST(TrimPolicy, SizeLimitRemovesLeastRecentlyUsedUntilItFits) {
  struct Case {
    std::uint64_t max;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {350, {}},
      {1000, {}},
      {349, {"b"}},
      {250, {"b"}},
      {249, {"b", "c"}},
      {150, {"b", "c"}},
      {100, {"b", "c", "d"}},
      {99, {"b", "c", "d", "a"}},
      {0, {"b", "c", "d", "a"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(ENTRIES, plan_trim(ENTRIES, TrimLimit{LimitKind::MaxSize, c.max}, 100)), c.removed) << c.max;
}

TEST(TrimPolicy, AgeLimitRemovesEntriesUnusedForLonger) {
  struct Case {
    std::uint64_t age;
    std::vector<std::string> removed;
  };
  // At 100, a was unused for 60 seconds, d for 70, b and c for 90.
  const Case cases[] = {
      {90, {}},
      {89, {"b", "c"}},
      {70, {"b", "c"}},
      {69, {"b", "c", "d"}},
      {59, {"b", "c", "d", "a"}},
      {0, {"b", "c", "d", "a"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keys(ENTRIES, plan_trim(ENTRIES, TrimLimit{LimitKind::OlderThan, c.age}, 100)), c.removed) << c.age;
  // A last use now or in the future (a clock set back) is never old.
  const std::vector<CachedEntry> recent = {entry("n", 1, 100), entry("f", 1, 200)};
  EXPECT_TRUE(plan_trim(recent, TrimLimit{LimitKind::OlderThan, 0}, 100).empty());
}

TEST(TrimPolicy, CandidatesForASizeLimitAreAllEntries) {
  EXPECT_EQ(keys(ENTRIES, trim_candidates(ENTRIES, TrimLimit{LimitKind::MaxSize, 1000}, 100)),
            (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_FALSE(over_limit(350, TrimLimit{LimitKind::MaxSize, 350}));
  EXPECT_TRUE(over_limit(351, TrimLimit{LimitKind::MaxSize, 350}));
  EXPECT_TRUE(over_limit(0, TrimLimit{LimitKind::OlderThan, 5}));
  EXPECT_TRUE(plan_trim({}, TrimLimit{LimitKind::MaxSize, 0}, 100).empty());
}

}  // namespace
}  // namespace zeq::cache
