// Bytes that several values may hold at once without copying them.
//
// A package model read from a file keeps its segments' bytes where the file's
// mapping has them, and a build gives every tile the same bytes for the
// segments that do not change from tile to tile. On the machines we run on a
// freshly allocated page costs about 18 us, and copying each segment's bytes
// into its own allocation was most of the cost of reading the default package
// (1472 tiles). A value shares its bytes with the values it was copied to and
// keeps them alive; the bytes are never written through a shared value, so a
// change goes to a private copy first (make_private).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace zeq {

class SharedBytes {
 public:
  SharedBytes() = default;
  // A private copy of `bytes`.
  SharedBytes(std::span<const std::uint8_t> bytes);
  SharedBytes(const std::vector<std::uint8_t>& bytes) : SharedBytes(std::span<const std::uint8_t>(bytes)) {}
  SharedBytes(std::initializer_list<std::uint8_t> bytes)
      : SharedBytes(std::span<const std::uint8_t>(bytes.begin(), bytes.size())) {}
  // `bytes` inside memory that `owner` keeps alive (a file's mapping, say).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }

  // [offset, offset + count) of these bytes, sharing them; the caller keeps
  // the range inside size().
  SharedBytes subspan(std::size_t offset, std::size_t count) const { return {owner_, bytes_.subspan(offset, count)}; }

  // Makes the bytes this value's own (a copy nobody else holds) and returns
  // them for writing. Other values that shared them keep the old bytes.
  std::span<std::uint8_t> make_private();

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  // Points this value at a new private copy of `bytes` and returns it.
  std::span<std::uint8_t> assign_copy(std::span<const std::uint8_t> bytes);

  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace zeq
