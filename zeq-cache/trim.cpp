// The trim limit's text and the trim policy.
#include "zeq-cache/trim.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "support/decimal.hpp"

namespace zeq::cache {
namespace {

struct Unit {
  std::string_view suffix;
  std::uint64_t factor;
};

// A number followed by one of `units` (the first whose suffix ends the text;
// the empty suffix last), times its factor, overflow-checked.
std::optional<std::uint64_t> scaled(std::string_view text, std::span<const Unit> units) {
  for (const Unit& unit : units) {
    if (!text.ends_with(unit.suffix)) continue;
    const auto number = parse_decimal<std::uint64_t>(text.substr(0, text.size() - unit.suffix.size()));
    std::uint64_t value = 0;
    if (!number || __builtin_mul_overflow(*number, unit.factor, &value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

constexpr std::uint64_t KILO = 1000;
constexpr std::uint64_t KIBI = 1024;
constexpr std::uint64_t SECONDS_PER_DAY = 24 * 60 * 60;

// Two-letter suffixes before the one-letter ones they end with.
constexpr std::array SIZE_UNITS = {
    Unit{"Ki", KIBI},
    Unit{"Mi", KIBI* KIBI},
    Unit{"Gi", KIBI* KIBI* KIBI},
    Unit{"K", KILO},
    Unit{"k", KILO},
    Unit{"M", KILO* KILO},
    Unit{"G", KILO* KILO* KILO},
    Unit{"B", 1},
    Unit{"", KILO* KILO* KILO},
};
constexpr std::array AGE_UNITS = {Unit{"d", SECONDS_PER_DAY}, Unit{"s", 1}, Unit{"", SECONDS_PER_DAY}};

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) { return scaled(text, SIZE_UNITS); }

std::optional<std::uint64_t> parse_age(std::string_view text) { return scaled(text, AGE_UNITS); }

namespace {

std::vector<std::size_t> candidates(std::span<const CachedEntry> entries, const TrimLimit& limit, std::int64_t now) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (limit.kind == LimitKind::OlderThan) {
      // Unused for more than the age: now - last_used > amount. A last use
      // in the future is never old; otherwise the difference, taken modulo
      // 2^64, is exact.
      if (entries[i].last_used >= now) continue;
      const auto unused = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(entries[i].last_used);
      if (unused <= limit.amount) continue;
    }
    order.push_back(i);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return used_before(entries[a], entries[b]); });
  return order;
}

}  // namespace

std::uint64_t trim_entries(std::span<const CachedEntry> entries, const TrimLimit& limit, std::int64_t now,
                           const std::function<TrimStep(std::size_t)>& remove) {
  std::uint64_t bytes = total_bytes(entries);
  for (const std::size_t index : candidates(entries, limit, now)) {
    if (limit.kind == LimitKind::MaxSize && bytes <= limit.amount) break;
    const TrimStep step = remove(index);
    if (step == TrimStep::Stop) break;
    if (step == TrimStep::Removed) bytes -= std::min(bytes, entries[index].bytes);
  }
  return bytes;
}

}  // namespace zeq::cache
