/*
 * Checks when SharedBytes values share one buffer and when they part. Pointer comparisons show
 * whether bytes are shared, and content comparisons show that a write through make_private()
 * reaches only the value that asked for it.
 */
#include "support/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zeq {
namespace {

std::vector<std::uint8_t> bytes_of(const SharedBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(SharedBytes, CopiesShareTheirBytesAndAChangeGoesToAPrivateCopy) {
  SharedBytes original{1, 2, 3, 4};
  const SharedBytes copy = original;
  EXPECT_EQ(copy.data(), original.data());  // shared, not copied

  // make_private() points `original` at a new buffer; `copy` still holds the old one.
  original.make_private()[0] = 9;
  EXPECT_EQ(bytes_of(original), (std::vector<std::uint8_t>{9, 2, 3, 4}));
  EXPECT_EQ(bytes_of(copy), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_NE(copy, original);
}

TEST(SharedBytes, BorrowedBytesStayAliveWithTheirOwnerAndAreNeverWritten) {
  auto file = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{5, 6, 7, 8, 9});
  SharedBytes middle(file, std::span<const std::uint8_t>(*file).subspan(1, 3));
  // Taken before the reset, after which `file` is null and can no longer be asked for the address.
  const std::uint8_t* const inside = file->data() + 1;
  file.reset();  // the value keeps the vector alive
  EXPECT_EQ(middle.data(), inside);
  EXPECT_EQ(bytes_of(middle), (std::vector<std::uint8_t>{6, 7, 8}));
  EXPECT_EQ(bytes_of(middle.subspan(1, 2)), (std::vector<std::uint8_t>{7, 8}));

  const SharedBytes kept = middle;
  // The index counts from the view's start, not the owner's: 6, 7, 8 becomes 6, 0, 8.
  middle.make_private()[1] = 0;
  EXPECT_NE(middle.data(), inside);
  EXPECT_EQ(kept.data(), inside);
  EXPECT_EQ(bytes_of(kept), (std::vector<std::uint8_t>{6, 7, 8}));
  EXPECT_EQ(bytes_of(middle), (std::vector<std::uint8_t>{6, 0, 8}));
}

TEST(SharedBytes, EqualityComparesContents) {
  const std::vector<std::uint8_t> vector{1, 2};
  EXPECT_EQ(SharedBytes(vector), (SharedBytes{1, 2}));
  // A common prefix is not enough; the lengths must match too.
  EXPECT_NE(SharedBytes(vector), (SharedBytes{1, 2, 0}));
  EXPECT_EQ(SharedBytes(), SharedBytes(std::vector<std::uint8_t>{}));
  // Empty bytes allocate nothing, so the returned span is empty.
  EXPECT_TRUE(SharedBytes().make_private().empty());
}

}  // namespace
}  // namespace zeq
