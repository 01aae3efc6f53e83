// What zeq-cache trim removes: the limit the user gives (a size or an age),
// read from its command-line text, and the policy, a pure function over the
// entries: least recently used first, until the cache fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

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

// What became of one entry that trim chose: it went; it stayed, because a
// build is filling it (its bytes still count, and the next entry is taken
// instead); or its removal failed, which ends the trim.
enum class TrimStep { Removed, Kept, Stop };

// The trim policy. The candidates are every entry for a size limit and, for
// an age limit, those last used more than its seconds before `now`; they go
// least recently used first (the same last use: by key), each through
// `remove(index)`, until the cache fits: its entries' bytes within a size
// limit, or no candidate left. Returns the bytes of the entries that remain.
std::uint64_t trim_entries(std::span<const CachedEntry> entries, const TrimLimit& limit, std::int64_t now,
                           const std::function<TrimStep(std::size_t)>& remove);

}  // namespace zeq::cache
