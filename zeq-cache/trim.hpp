// What zeq-cache trim removes: the limit the user gives (a size or an age),
// read from its command-line text, and the policy, a pure function over the
// entries: least recently used first, until the cache fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zeq-cache/inventory.hpp"

namespace zeq::cache {

// --max-size SIZE: the cache may hold at most `amount` bytes; --older-than
// AGE: no entry may have gone unused for more than `amount` seconds.
enum class LimitKind { MaxSize, OlderThan };

struct TrimLimit {
  LimitKind kind = LimitKind::MaxSize;
  std::uint64_t amount = 0;
};

// SIZE: a decimal number with an optional suffix, as compiler caches take
// sizes: K (or k), M, G for 1000, 1000^2, 1000^3 bytes; Ki, Mi, Gi for 1024,
// 1024^2, 1024^3; B for bytes; none for G. nullopt for anything else, and for
// a size past 2^64 - 1 bytes.
std::optional<std::uint64_t> parse_size(std::string_view text);

// AGE: a decimal number of days, optionally followed by d, or of seconds,
// followed by s. nullopt for anything else, and past 2^64 - 1 seconds.
std::optional<std::uint64_t> parse_age(std::string_view text);

// The entries trim looks at, as indices into `entries`, least recently used
// first (the same last use: by key): every entry for a size limit; for an
// age limit, those last used more than its seconds before `now`.
std::vector<std::size_t> trim_candidates(std::span<const CachedEntry> entries, const TrimLimit& limit,
                                         std::int64_t now);

// True while a cache of `bytes` does not fit the limit: for an age limit,
// always (every candidate goes).
bool over_limit(std::uint64_t bytes, const TrimLimit& limit);

// What trim removes when every removal succeeds: the candidates, in order,
// up to the first one after which the cache fits.
std::vector<std::size_t> plan_trim(std::span<const CachedEntry> entries, const TrimLimit& limit, std::int64_t now);

}  // namespace zeq::cache
