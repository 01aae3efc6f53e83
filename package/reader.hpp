// The package reader: the bytes of a whole .zeqexe file back into the package
// model. Package files come from outside, so the reader trusts nothing in them:
// it checks the stream framing against the file's length, bounds the message
// library's work by that length, checks the schema version, target and tile
// memory window, and validates the model it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "package/application.hpp"

namespace zeq::package {

// The most segments a package's segment table may announce. The writer's
// growing segments stay far below it for any model that fits the format.
inline constexpr std::uint64_t MAX_MESSAGE_SEGMENTS = 512;

// Pointer hops from the root to the deepest object of the schema are 5; the
// limit leaves room for readers of later, deeper schemas without allowing the
// deep recursion that a hostile message would ask for.
inline constexpr int NESTING_LIMIT = 16;

// How many words the message library may traverse for a file of `size` bytes:
// twice its words. Every object of a package written by the writer is read
// once, so a real package needs at most its own size; a hostile file whose
// pointers share objects stops at this bound instead of making the reader
// allocate without limit.
std::uint64_t traversal_limit_words(std::size_t size);

// The Application in `bytes` (the whole file), or the first problem found:
// Invalid for framing, header and validation failures (with the model's own
// message for the latter), Capnp for what the message library rejects.
// `bytes` need not be word-aligned; unaligned input is copied.
PackageResult<Application> read_application(std::span<const std::uint8_t> bytes);

// A segment of a tile read in place: its data lies in the package's bytes.
struct SegmentRef {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;
  std::span<const std::uint8_t> data;
};

struct TileRef {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<SegmentRef> segments;
};

// A package read in place, for readers that go through its tiles once, one
// at a time (zeq-pkg run): the tiles stay in the message and are read on
// demand, without their data being copied, while everything else is read
// into the model as read_application reads it. Opening checks all that
// read_application checks except each tile's segments, which read_tile
// checks; either one's error is the error read_application gives for the
// file. So a view whose tiles have all been read is a valid package.
//
// The view borrows `bytes`, which must outlive it. Reading a tile is not
// safe from two threads at once: the message library counts what it reads,
// and each tile should be read once, as the budget allows for that.
class PackageView {
 public:
  static PackageResult<PackageView> open(std::span<const std::uint8_t> bytes);

  PackageView(PackageView&&) noexcept;
  PackageView& operator=(PackageView&&) noexcept;
  ~PackageView();

  // The package without its tiles (`tiles` is empty).
  const Application& rest() const { return rest_; }
  std::size_t tile_count() const;
  std::uint32_t physical_tile(std::size_t index) const;
  // Tile `index`, in the package's order, into `tile` (whose segment vector
  // keeps its capacity).
  PackageResult<void> read_tile(std::size_t index, TileRef& tile) const;

 private:
  struct Message;
  PackageView();
  std::unique_ptr<Message> message_;
  Application rest_;
};

}  // namespace zeq::package
