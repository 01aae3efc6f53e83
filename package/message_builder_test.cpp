// PackageMessageBuilder must size segments exactly like the library's default
// builder, so that both encode a model into the same bytes.
#include "package/message_builder.hpp"

#include <gtest/gtest.h>

#include <capnp/serialize.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "package/writer.hpp"

namespace zeq::package {
namespace {

// One parameter of the Sizing suite. The order of requests matters, since each size depends on the
// total handed out before it.
struct SizingCase {
  std::string name;
  std::vector<unsigned> requests;  // minimum sizes asked for, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const SizingCase& c, std::ostream* os) { *os << c.name; }

class Sizing : public testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, MatchesTheLibraryDefault) {
  capnp::MallocMessageBuilder reference;
  PackageMessageBuilder ours;
  std::vector<std::size_t> expected, actual;
  for (unsigned request : GetParam().requests) {
    expected.push_back(reference.allocateSegment(request).size());
    auto segment = ours.allocateSegment(request);
    // The size is kept before anything is written, and the zero check must come before the write
    // to the last word, which would otherwise trip it.
    actual.push_back(segment.size());
    // Segments come zeroed: the encoding relies on untouched bytes being zero.
    for (std::size_t i = 0; i < segment.size(); i += 4099)
      ASSERT_EQ(reinterpret_cast<const std::uint64_t*>(segment.begin())[i], 0u);
    reinterpret_cast<std::uint64_t*>(segment.begin())[segment.size() - 1] = ~0ull;  // memory is writable
  }
  EXPECT_EQ(actual, expected);
}

// Sizes follow the running total: six requests for 1 give 1024, 1024, 2048, 4096, 8192 and 16384
// words, and {3000, 1, 1} gives 3000, 3000, 6000. A request of 300000 words is 2.4 MB, more than
// one HUGE_PAGE_BYTES.
INSTANTIATE_TEST_SUITE_P(
    PackageMessageBuilder, Sizing,
    testing::Values(SizingCase{"FirstSegmentIsDefault", {1}},
                    SizingCase{"GrowsByEverySegment", {1, 1, 1, 1, 1, 1}},
                    SizingCase{"LargeRequestsWin", {1, 5000, 1, 70000, 1, 1}},
                    SizingCase{"LargeFirstRequest", {3000, 1, 1}},
                    SizingCase{"HugeSegments", {1, 300000, 1, 1, 1}}),
    [](const auto& info) { return info.param.name; });

// Segments share regions of memory: filling each one completely must leave
// every other one as it was filled.
TEST(PackageMessageBuilder, SegmentsDoNotOverlap) {
  PackageMessageBuilder builder;
  std::vector<kj::ArrayPtr<capnp::word>> segments;
  for (unsigned request : {1u, 1u, 5000u, 1u, 300000u, 1u}) {
    auto segment = builder.allocateSegment(request);
    // The fill value is the segment's index plus one, taken before push_back, so no segment is
    // filled with the zero that fresh memory holds.
    std::memset(segment.begin(), static_cast<int>(segments.size() + 1), segment.size() * sizeof(capnp::word));
    segments.push_back(segment);
  }
  // Checking starts only after every fill, so a later segment that ran into an earlier one shows
  // up as a wrong byte there.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(segments[i].begin());
    const std::size_t size = segments[i].size() * sizeof(capnp::word);
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [&](unsigned char byte) { return byte == i + 1; }))
        << "segment " << i;
  }
}

TEST(PackageMessageBuilder, RejectsSegmentsBeyondTheFormat) {
  PackageMessageBuilder builder;
  // A first segment makes the refusal happen on a builder that already holds memory.
  builder.allocateSegment(1);
  EXPECT_THROW(builder.allocateSegment(MAX_SEGMENT_WORDS + 1), kj::Exception);
}

// The flat array starts with the segment table, so comparing two of them covers the framing as
// well as the contents.
std::vector<capnp::word> flat(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  return std::vector<capnp::word>(words.begin(), words.end());
}

// These are the words in use per segment, not the capacity allocated.
std::vector<std::size_t> segment_sizes(capnp::MessageBuilder& message) {
  std::vector<std::size_t> sizes;
  for (auto segment : message.getSegmentsForOutput()) sizes.push_back(segment.size());
  return sizes;
}

class SameBytes : public testing::TestWithParam<std::uint32_t> {};

// Models of 1 to 96 tiles with 48 KiB each: the larger ones use huge segments.
TEST_P(SameBytes, AsTheLibraryDefaultBuilder) {
  Application app;
  for (std::uint32_t t = 0; t < GetParam(); ++t) {
    std::vector<std::uint8_t> data(48 * 1024);
    // XOR with the tile number gives each tile different data, so swapped blobs would not compare
    // equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ t);
    app.tiles.push_back(TileImage{t, 0x4c010, 0, 0, {Segment{0x4c000, 0x10000, std::move(data), 0}}});
  }
  app.entry_points.push_back(EntryPoint{"run", 0, 0});
  capnp::MallocMessageBuilder reference;
  PackageMessageBuilder ours;
  ASSERT_TRUE(build_message(reference, app).has_value());
  ASSERT_TRUE(build_message(ours, app).has_value());
  EXPECT_EQ(segment_sizes(ours), segment_sizes(reference));
  const auto expected = flat(reference);
  const auto actual = flat(ours);
  // Fatal on mismatch, because the memcmp below reads actual.size() words from both vectors.
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(capnp::word)), 0);
}

// Even one tile's 6144 words of data exceed the 1024-word first segment; 96 tiles carry 4.5 MiB.
INSTANTIATE_TEST_SUITE_P(PackageMessageBuilder, SameBytes, testing::Values(1, 5, 96));

}  // namespace
}  // namespace zeq::package
