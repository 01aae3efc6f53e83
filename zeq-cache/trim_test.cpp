// The trim limit's text and the trim policy: least recently used first, until
// the cache fits.
#include "zeq-cache/trim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Four entries of 100 bytes each but d (50), last used at 40, 10, 30, 10
// (c before b by key at the same time): 350 bytes in all.
const std::vector<CachedEntry> ENTRIES = {entry("a", 100, 40), entry("c", 100, 10), entry("d", 50, 30),
                                          entry("b", 100, 10)};

// The keys trim_entries hands to its remover, in order, and the bytes it
// says remain; the keys in `kept` stay, as entries a build is filling.
struct Trimmed {
  std::vector<std::string> removed;
  std::uint64_t remaining = 0;
};

Trimmed trim(const std::vector<CachedEntry>& entries, const TrimLimit& limit, std::int64_t now,
             const std::vector<std::string>& kept = {}) {
  Trimmed result;
  result.remaining = trim_entries(entries, limit, now, [&](std::size_t index) {
    result.removed.push_back(entries[index].key);
    const bool stays = std::find(kept.begin(), kept.end(), entries[index].key) != kept.end();
    return stays ? TrimStep::Kept : TrimStep::Removed;
  });
  return result;
}

TEST(TrimPolicy, SizeLimitRemovesLeastRecentlyUsedUntilItFits) {
  struct Case {
    std::uint64_t max;
    std::vector<std::string> removed;
    std::uint64_t remaining;
  };
  const Case cases[] = {
      {350, {}, 350},
      {1000, {}, 350},
      {349, {"b"}, 250},
      {250, {"b"}, 250},
      {249, {"b", "c"}, 150},
      {150, {"b", "c"}, 150},
      {100, {"b", "c", "d"}, 100},
      {99, {"b", "c", "d", "a"}, 0},
      {0, {"b", "c", "d", "a"}, 0},
  };
  for (const Case& c : cases) {
    const Trimmed trimmed = trim(ENTRIES, TrimLimit{LimitKind::MaxSize, c.max}, 100);
    EXPECT_EQ(trimmed.removed, c.removed) << c.max;
    EXPECT_EQ(trimmed.remaining, c.remaining) << c.max;
  }
  EXPECT_EQ(trim({}, TrimLimit{LimitKind::MaxSize, 0}, 100).removed, std::vector<std::string>{});
}

// An entry that stays (a build is filling it) still counts: the next one
// goes instead.
TEST(TrimPolicy, AKeptEntryCountsAndTheNextGoes) {
  const Trimmed trimmed = trim(ENTRIES, TrimLimit{LimitKind::MaxSize, 250}, 100, {"b"});
  EXPECT_EQ(trimmed.removed, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(trimmed.remaining, 250u);
  const Trimmed all_kept = trim(ENTRIES, TrimLimit{LimitKind::MaxSize, 0}, 100, {"a", "b", "c", "d"});
  EXPECT_EQ(all_kept.removed, (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(all_kept.remaining, 350u);
}

TEST(TrimPolicy, AStopEndsTheTrim) {
  std::vector<std::string> asked;
  const std::uint64_t remaining = trim_entries(ENTRIES, TrimLimit{LimitKind::MaxSize, 0}, 100, [&](std::size_t index) {
    asked.push_back(ENTRIES[index].key);
    return asked.size() == 1 ? TrimStep::Removed : TrimStep::Stop;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(remaining, 250u);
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
    EXPECT_EQ(trim(ENTRIES, TrimLimit{LimitKind::OlderThan, c.age}, 100).removed, c.removed) << c.age;
  // A last use now or in the future (a clock set back) is never old.
  const std::vector<CachedEntry> recent = {entry("n", 1, 100), entry("f", 1, 200)};
  EXPECT_TRUE(trim(recent, TrimLimit{LimitKind::OlderThan, 0}, 100).removed.empty());
}

}  // namespace
}  // namespace zeq::cache
