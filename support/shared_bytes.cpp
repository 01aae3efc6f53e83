// SharedBytes: a private copy is one allocation, its bytes beside its count.
#include "support/shared_bytes.hpp"

#include <algorithm>
#include <cstring>

namespace zeq {

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) { assign_copy(bytes); }

std::span<std::uint8_t> SharedBytes::make_private() { return assign_copy(span()); }

std::span<std::uint8_t> SharedBytes::assign_copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    data_.reset();
    size_ = 0;
    return {};
  }
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  const std::span<std::uint8_t> copy(buffer.get(), bytes.size());
  // After the copy: `bytes` may be what the old value kept alive.
  data_ = std::shared_ptr<const std::uint8_t>(std::move(buffer), copy.data());
  size_ = copy.size();
  return copy;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.span(), b.span()); }

}  // namespace zeq
