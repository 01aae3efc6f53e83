// The placement helpers on their own: alignment and the placement index. Placement through whole links is covered in
// link_test.cpp.
#include "linker/placement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/printers.hpp"

namespace zeq::linker {
namespace {

TEST(Placement, AlignHelpers) {
  EXPECT_EQ(align(5, 4), 8u);
  EXPECT_EQ(align(8, 8), 8u);
  EXPECT_EQ(align(0, 1), 0u);
  EXPECT_EQ(align(5, 0).error(), link_error("non-power-of-two section alignment"));
  EXPECT_EQ(align(5, 12).error(), link_error("non-power-of-two section alignment"));
  EXPECT_EQ(align(SIZE_MAX - 1, 4).error(), link_error("alignment overflow"));
  EXPECT_EQ(align_address(0xfffffff1, 8), 0xfffffff8u);
  EXPECT_EQ(align_address(0xfffffff9, 8).error(), link_error("aligned address overflow"));
}

TEST(Placement, IndexFindsTheFirstPlacement) {
  const std::vector<PlacedSection> placements = {{0, 1, 0x10, 0, 4}, {1, 1, 0x20, 4, 4}, {1, 1, 0x30, 8, 4}};
  const PlacementIndex index = index_placements(placements);
  ASSERT_NE(index.find({0, 1}), nullptr);
  EXPECT_EQ(index.find({0, 1})->address, 0x10u);
  EXPECT_EQ(index.find({0, 1})->position, 1u);
  ASSERT_NE(index.find({1, 1}), nullptr);
  EXPECT_EQ(index.find({1, 1})->address, 0x20u);
  EXPECT_EQ(index.find({1, 1})->position, 2u);
  EXPECT_EQ(index.find({0, 0}), nullptr);  // a slot left empty
  EXPECT_EQ(index.find({0, 2}), nullptr);  // past the object's slots
  EXPECT_EQ(index.find({2, 1}), nullptr);  // past the objects
}

}  // namespace
}  // namespace zeq::linker
