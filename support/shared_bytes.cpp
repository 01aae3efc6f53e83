// SharedBytes: a private copy is one allocation, its bytes beside its count.
#include "support/shared_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace zeq {

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) { assign_copy(bytes); }

std::span<std::uint8_t> SharedBytes::make_private() { return assign_copy(bytes_); }

std::span<std::uint8_t> SharedBytes::assign_copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    owner_.reset();
    bytes_ = {};
    return {};
  }
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  const std::span<std::uint8_t> copy(buffer.get(), bytes.size());
  owner_ = std::move(buffer);  // after the copy: `bytes` may be what the old owner kept
  bytes_ = copy;
  return copy;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.span(), b.span()); }

}  // namespace zeq
