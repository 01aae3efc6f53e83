// Overflow-checked rounding. Each caller reports an overflow with its own
// message, so these return nothing rather than an error.
#pragma once

#include <concepts>
#include <optional>

namespace zeq {

// The smallest multiple of `alignment` (a power of two) at or above `value`,
// or nothing when that passes the type's maximum.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  T sum = 0;
  if (__builtin_add_overflow(value, static_cast<T>(alignment - 1), &sum)) return std::nullopt;
  return static_cast<T>(sum & ~static_cast<T>(alignment - 1));
}

}  // namespace zeq
