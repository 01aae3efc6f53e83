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
      : data_(std::move(owner), bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_.get(); }
  const std::uint8_t* end() const { return data_.get() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_.get()[i]; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

  // [offset, offset + count) of these bytes, sharing them; the caller keeps
  // the range inside size().
  SharedBytes subspan(std::size_t offset, std::size_t count) const { return {data_, span().subspan(offset, count)}; }

  // Makes the bytes this value's own (a copy nobody else holds) and returns
  // them for writing. Other values that shared them keep the old bytes.
  std::span<std::uint8_t> make_private();

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  // Points this value at a new private copy of `bytes` and returns it.
  std::span<std::uint8_t> assign_copy(std::span<const std::uint8_t> bytes);

  // Points at the first byte and shares ownership with whatever keeps the
  // bytes alive (shared_ptr's aliasing form): one pointer and one count
  // instead of a separate owner and span. A package model holds four of
  // these per tile: 32 bytes less per tile, 14 fewer fresh pages for reading
  // the default package of 1472 tiles.
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

}  // namespace zeq
