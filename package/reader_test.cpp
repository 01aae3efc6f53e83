// The package reader: round trips through the writer, unaligned and large
// inputs, and every way a file can fail to be a package (empty, cut short,
// garbage, another layout, an invalid model, hostile pointers).
#include "package/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <capnp/serialize.h>
#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "package/application.capnp.h"
#include "package/writer.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "testing/model_fixtures.hpp"
#include "testing/printers.hpp"

namespace zeq::package {
namespace {

using test::read_application;

using test::full_model;
using test::minimal_model;
using test::pattern;

using test::written;

// The stream bytes of a message the writer builds from `model` without
// validating it, after `edit` changed the root: packages the writer itself
// would refuse to write.
std::vector<std::uint8_t> edited(const Application& model, const std::function<void(::Application::Builder)>& edit) {
  capnp::MallocMessageBuilder message;
  EXPECT_TRUE(build_message(message, model).has_value());
  edit(message.getRoot<::Application>());
  MemorySink sink;
  EXPECT_TRUE(write_message(message, sink).has_value());
  return sink.bytes;
}

// A model in the shape of the packages zeq-codegen builds: every tile with an
// entry stub, a runtime, generated code and a completion area.
Application built_like_model(std::uint32_t tiles) {
  Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    app.tiles.push_back(TileImage{
        t,
        zeq21::ENTRY_ADDRESS,
        0,
        zeq21::COMPLETION_ADDRESS,
        {Segment{zeq21::ENTRY_ADDRESS, 8, pattern(8, 1), zeq21::CODE_SEGMENT_FLAGS},
         Segment{zeq21::RUNTIME_START, 248, pattern(248, static_cast<std::uint8_t>(t)), zeq21::CODE_SEGMENT_FLAGS},
         Segment{zeq21::COMPLETION_ADDRESS, zeq21::COMPLETION_AREA_SIZE, {0, 0, 0, 0}, zeq21::DATA_SEGMENT_FLAGS}}});
  }
  app.outputs = {Binding{"completion", "u32", {1}, {RegionSlice{0, zeq21::COMPLETION_ADDRESS, 0, 4}}}};
  app.entry_points = {EntryPoint{"run", 0, 0}};
  return app;
}

struct RoundTripCase {
  std::string name;
  std::function<Application()> model;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackWhatWasWritten) {
  const Application model = GetParam().model();
  const auto bytes = written(model);
  auto read = read_application(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(*read == model);
  // Writing what was read gives the same bytes again.
  EXPECT_EQ(written(*read), bytes);
}

INSTANTIATE_TEST_SUITE_P(Reader, RoundTrip,
                         testing::Values(RoundTripCase{"MinimalModel", minimal_model},
                                         RoundTripCase{"EveryKindOfRecordOverSeveralSegments", full_model},
                                         RoundTripCase{"DefaultPackageShape", [] { return built_like_model(1472); }},
                                         RoundTripCase{"EmptyTexts",
                                                       [] {
                                                         Application app = full_model();
                                                         app.compiler_version = "";
                                                         app.weights[1].dtype = "";
                                                         return app;
                                                       }},
                                         RoundTripCase{"HostPagesWithoutCalls",
                                                       [] {
                                                         Application app = minimal_model();
                                                         app.host_exchange.startup_mark = 7;
                                                         app.host_exchange.command_page = 9;
                                                         app.host_exchange.command_offset = 0xffffffffffull;
                                                         app.host_exchange.pages = {HostPage{3, 16}};
                                                         app.host_exchange.attach_order = {3};
                                                         return app;
                                                       }}),
                         [](const auto& info) { return info.param.name; });

// The model owns its bytes: whatever happens to the file's bytes once they
// are read, the model stays as it was read. The bytes need not be word aligned.
TEST(Reader, TheModelOwnsItsBytes) {
  const Application model = full_model();
  const auto bytes = written(model);
  for (const std::size_t shift : {0, 1}) {
    std::vector<std::uint8_t> file(shift);
    file.insert(file.end(), bytes.begin(), bytes.end());
    auto read = read_application(std::span<const std::uint8_t>(file).subspan(shift));
    ASSERT_TRUE(read.has_value()) << read.error();
    std::fill(file.begin(), file.end(), 0xff);
    EXPECT_TRUE(*read == model) << "shift " << shift;
  }
}

// Beyond the message library's default traversal limit of 64 MiB: the limit
// follows the file's size.
TEST(Reader, ReadsAPackageLargerThanTheLibraryDefaultLimit) {
  Application model = built_like_model(1472);
  for (auto& tile : model.tiles)
    tile.segments.push_back(Segment{0x60000, 48 * 1024, pattern(48 * 1024, 3), zeq21::DATA_SEGMENT_FLAGS});
  const auto bytes = written(model);
  // 72 MB, past the library's default of 8 Mi words (64 MiB).
  ASSERT_GT(bytes.size(), 72'000'000u);
  auto read = read_application(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->tiles.size(), 1472u);
  EXPECT_TRUE(*read == model);
}

TEST(Reader, TraversalLimitIsTwiceTheWords) {
  EXPECT_EQ(traversal_limit_words(0), 0u);
  EXPECT_EQ(traversal_limit_words(8), 2u);
  EXPECT_EQ(traversal_limit_words(600968), 150242u);
}

struct RefusalCase {
  std::string name;
  std::function<std::vector<std::uint8_t>()> bytes;
  PackageError error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReportsWhatIsWrong) {
  const auto bytes = GetParam().bytes();
  auto read = read_application(bytes);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), GetParam().error);
}

// The model's rules in their order: a tile's segment error comes before a
// later tile's, and before any binding error.
TEST(Reader, ReportsTheFirstRuleBroken) {
  Application app = built_like_model(3);
  app.tiles[0].segments[1].address = app.tiles[0].segments[0].address;  // overlap on tile 0
  app.tiles[2].segments[2].address = zeq21::TILE_MEMORY_END;            // outside on tile 2
  app.outputs[0].slices[0].tile = 9;                                    // no such tile
  auto read = read_application(edited(app, [](auto) {}));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), invalid_package("overlapping segments on tile 0: 0x4c010..0x4c018 and "
                                          "0x4c010..0x4c108"));
}

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> minimal_bytes() { return written(minimal_model()); }

const RefusalCase REFUSALS[] = {
    {"Empty", [] { return std::vector<std::uint8_t>{}; }, invalid_package("file is empty")},
    {"ShorterThanAWord",
     [] {
       return std::vector<std::uint8_t>{0, 0, 0, 0};
     },
     invalid_package("file ends inside the segment table after 4 bytes")},
    {"TableCutShort",
     [] {
       // Three segments need a table of 16 bytes.
       return std::vector<std::uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
     },
     invalid_package("file ends inside the segment table after 12 bytes")},
    {"TextFile", [] { return text_bytes("hello, world\n"); },
     invalid_package("segment table announces 1819043177 segments, more than 512")},
    {"LargerThanAPackage",
     [] {
       // One segment of 2^32 - 1 words: 32 GiB, whatever the file's length.
       return std::vector<std::uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
     },
     invalid_package("the segment table announces 34359738368 bytes, more than the 2147483648 of the "
                     "largest package")},
    {"Truncated",
     [] {
       auto bytes = minimal_bytes();
       bytes.resize(bytes.size() - 8);
       return bytes;
     },
     invalid_package(fmt::format("file is truncated: the segment table announces {} bytes, the file has {}",
                                 minimal_bytes().size(), minimal_bytes().size() - 8))},
    {"TruncatedInsideAWord",
     [] {
       auto bytes = written(full_model());
       bytes.resize(1001);
       return bytes;
     },
     invalid_package(fmt::format("file is truncated: the segment table announces {} bytes, the file has 1001",
                                 written(full_model()).size()))},
    {"TrailingBytes",
     [] {
       auto bytes = minimal_bytes();
       bytes.insert(bytes.end(), {1, 2, 3});
       return bytes;
     },
     invalid_package("3 bytes follow the message")},
    {"OtherSchemaVersion", [] { return edited(minimal_model(), [](auto root) { root.setSchemaVersion(2); }); },
     invalid_package("unsupported schema version 2, expected 3")},
    {"OtherTarget", [] { return edited(minimal_model(), [](auto root) { root.setTarget("zeq22"); }); },
     invalid_package("package is for target \"zeq22\", not zeq21")},
    {"OtherMemoryWindow", [] { return edited(minimal_model(), [](auto root) { root.setTileMemorySize(0x1000); }); },
     invalid_package("tile memory window base 0x4c000 size 0x1000 is not the zeq21 window base 0x4c000 "
                     "size 0x9c000")},
    {"NoTiles", [] { return edited(Application{}, [](auto) {}); }, invalid_package("application has no tiles")},
    {"DuplicateTile",
     [] {
       Application app = built_like_model(2);
       app.tiles[1].physical_tile = 0;
       return edited(app, [](auto) {});
     },
     invalid_package("duplicate physical tile 0")},
    {"SegmentOutsideTheWindow",
     [] {
       Application app = built_like_model(1);
       app.tiles[0].segments[2].address = zeq21::TILE_MEMORY_END;
       return edited(app, [](auto) {});
     },
     invalid_package("invalid segment on tile 0")},
};

INSTANTIATE_TEST_SUITE_P(Reader, Refusal, testing::ValuesIn(REFUSALS),
                         [](const auto& info) { return info.param.name; });

// The framing: the table's size from the first word, the message's size from
// the table, then the file's size against it; the truncation message says
// what the table announced.
TEST(Reader, Framing) {
  const auto bytes = written(full_model());
  auto with_five_more = bytes;
  with_five_more.resize(bytes.size() + 5);
  EXPECT_EQ(read_application(with_five_more).error(), invalid_package("5 bytes follow the message"));
  auto truncated = [](std::uint64_t announced, std::size_t has) {
    return invalid_package(
        fmt::format("file is truncated: the segment table announces {} bytes, the file has {}", announced, has));
  };
  EXPECT_EQ(read_application(std::span(bytes).first(bytes.size() - 8)).error(),
            truncated(bytes.size(), bytes.size() - 8));

  const std::vector<std::uint8_t> three = {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(read_application(three).error(), truncated(16 + 8 * 6, 16));
  const std::vector<std::uint8_t> even = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_application(even).error(), truncated(16 + 8 * 2, 16)) << "padded to a whole word";
  EXPECT_EQ(read_application(std::vector<std::uint8_t>{0, 2, 0, 0, 0, 0, 0, 0}).error(),
            invalid_package("segment table announces 513 segments, more than 512"));

  // The largest package the reader accepts, and one word more.
  const std::uint32_t words = static_cast<std::uint32_t>((MAX_PACKAGE_BYTES - 8) / 8);
  std::vector<std::uint8_t> largest = {0, 0, 0, 0};
  append_le32(largest, words);
  EXPECT_EQ(read_application(largest).error(), truncated(MAX_PACKAGE_BYTES, 8));
  store_le32(largest.data() + 4, words + 1);
  EXPECT_EQ(read_application(largest).error(),
            invalid_package(fmt::format("the segment table announces {} bytes, more than the {} of the largest "
                                        "package",
                                        MAX_PACKAGE_BYTES + 8, MAX_PACKAGE_BYTES)));
}

// A file read as a stream: its size is not known ahead, so it is read as far
// as its table announces and then tested for one byte more. Reads come back
// a few bytes at a time, as a pipe may give them.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::span<const std::uint8_t> bytes, std::size_t fail_at = SIZE_MAX)
      : bytes_(bytes), fail_at_(fail_at) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    if (offset_ >= fail_at_) return std::unexpected(std::make_error_code(std::errc::io_error));
    const std::size_t count = std::min({buffer.size(), bytes_.size() - offset_, std::size_t{3}});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), count, buffer.begin());
    offset_ += count;
    return count;
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
};

TEST(Reader, ReadsAStreamAsFarAsItsTableAnnounces) {
  const Application model = full_model();
  const auto bytes = written(model);
  StreamSource whole(bytes);
  auto read = read_application(whole);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == model);

  auto more = bytes;
  more.push_back(0);
  StreamSource longer(more);
  EXPECT_EQ(read_application(longer).error(),
            ReadError(invalid_package(fmt::format("more bytes follow the {} bytes of the message", bytes.size()))));

  StreamSource shorter(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
  EXPECT_EQ(
      read_application(shorter).error(),
      ReadError(invalid_package(fmt::format("file is truncated: the segment table announces {} bytes, the file has {}",
                                            bytes.size(), bytes.size() - 1))));
  StreamSource five(std::span<const std::uint8_t>(bytes).first(5));
  EXPECT_EQ(read_application(five).error(),
            ReadError(invalid_package("file ends inside the segment table after 5 bytes")));

  StreamSource failing(bytes, 40);
  EXPECT_EQ(read_application(failing).error(), ReadError(std::make_error_code(std::errc::io_error)));
}

// A message the library refuses, with its description as the cause.
void expect_capnp_error(const PackageResult<Application>& read, std::string_view words) {
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp) << read.error();
  EXPECT_TRUE(read.error().display().starts_with("Cap'n Proto error: ")) << read.error();
  EXPECT_NE(read.error().message.find(words), std::string::npos) << read.error();
}

// Hand-made messages: one segment of words, framed.
std::vector<std::uint8_t> framed(const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> bytes;
  append_le32(bytes, 0);
  append_le32(bytes, static_cast<std::uint32_t>(words.size()));
  for (std::uint64_t word : words) append_le<std::uint64_t>(bytes, word);
  return bytes;
}

// Pointer words of the encoding; `offset` counts words from the end of the
// pointer to its target.
std::uint64_t struct_pointer(std::int64_t offset, std::uint16_t data, std::uint16_t pointers) {
  return (static_cast<std::uint64_t>(offset) << 2 & 0xfffffffcu) | std::uint64_t{data} << 32 |
         std::uint64_t{pointers} << 48;
}

constexpr std::uint64_t BYTE_ELEMENTS = 2;
constexpr std::uint64_t COMPOSITE_ELEMENTS = 7;

std::uint64_t list_pointer(std::int64_t offset, std::uint64_t element_size, std::uint64_t count) {
  return 1 | (static_cast<std::uint64_t>(offset) << 2 & 0xfffffffcu) | element_size << 32 | count << 35;
}

// The tag word in front of a composite list's elements.
std::uint64_t composite_tag(std::uint64_t count, std::uint16_t data, std::uint16_t pointers) {
  return count << 2 | std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
}

// A root with the right header whose `tiles` list has `tiles` elements
// (physical tiles 0, 1, ...) that all point at one shared list of one segment
// of `data_words` words: small on disk, `tiles` times larger when read.
std::vector<std::uint8_t> shared_segments(std::uint64_t tiles, std::uint64_t data_words) {
  std::vector<std::uint64_t> words(14 + 3 * tiles + 4 + data_words, 0);
  words[0] = struct_pointer(0, 2, 9);
  words[1] = 3 | std::uint64_t{zeq21::TILE_MEMORY_BASE} << 32;
  words[2] = zeq21::TILE_MEMORY_SIZE;
  words[4] = list_pointer(12 - 5, BYTE_ELEMENTS, 6);               // target, at word 12
  words[5] = list_pointer(13 - 6, COMPOSITE_ELEMENTS, 3 * tiles);  // tiles, tag at word 13
  std::memcpy(&words[12], "zeq21", 6);
  words[13] = composite_tag(tiles, 2, 1);
  const std::uint64_t segments = 14 + 3 * tiles;
  for (std::uint64_t t = 0; t < tiles; ++t) {
    words[14 + 3 * t] = t;
    const std::uint64_t pointer = 16 + 3 * t;
    words[pointer] = list_pointer(static_cast<std::int64_t>(segments) - static_cast<std::int64_t>(pointer + 1),
                                  COMPOSITE_ELEMENTS, 3);
  }
  words[segments] = composite_tag(1, 2, 1);
  words[segments + 1] = zeq21::TILE_MEMORY_BASE | (8 * data_words) << 32;  // address, memory size
  words[segments + 3] = list_pointer(0, BYTE_ELEMENTS, 8 * data_words);
  return framed(words);
}

TEST(Reader, HandMadeMessageReads) {
  auto read = read_application(shared_segments(1, 64));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->tiles.size(), 1u);
  ASSERT_EQ(read->tiles[0].segments.size(), 1u);
  EXPECT_EQ(read->tiles[0].segments[0].memory_size, 512u);
  EXPECT_EQ(read->tiles[0].segments[0].data.size(), 512u);
}

// A null pointer where a segment's data would be: a segment without bytes,
// whose data is nowhere in the file.
TEST(Reader, SegmentWithoutADataBlobHasNoBytes) {
  auto bytes = shared_segments(1, 0);
  const std::size_t data_pointer = 14 + 3 + 3;  // word of the one segment's data pointer
  ASSERT_NE(load_le<std::uint64_t>(&bytes[8 + 8 * data_pointer]), 0u);
  store_le<std::uint64_t>(&bytes[8 + 8 * data_pointer], 0);
  auto read = read_application(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->tiles.at(0).segments.size(), 1u);
  EXPECT_TRUE(read->tiles[0].segments[0].data.empty());
}

// 4000 tiles sharing 64 KiB of segment data would read as 256 MiB.
TEST(Reader, SharedObjectsStopAtTheTraversalLimit) {
  const auto bytes = shared_segments(4000, 8192);
  ASSERT_LT(bytes.size(), std::size_t{1} << 20);
  expect_capnp_error(read_application(bytes), "traversal limit");
}

// A list of 2^29 - 1 empty structs takes no bytes but would make as many tiles.
TEST(Reader, EmptyStructListsCountAgainstTheLimit) {
  std::vector<std::uint64_t> words(14, 0);
  words[0] = struct_pointer(0, 2, 9);
  words[1] = 3 | std::uint64_t{zeq21::TILE_MEMORY_BASE} << 32;
  words[2] = zeq21::TILE_MEMORY_SIZE;
  words[4] = list_pointer(12 - 5, BYTE_ELEMENTS, 6);
  words[5] = list_pointer(13 - 6, COMPOSITE_ELEMENTS, 0);
  std::memcpy(&words[12], "zeq21", 6);
  words[13] = composite_tag((std::uint64_t{1} << 29) - 1, 0, 0);
  expect_capnp_error(read_application(framed(words)), "");
}

TEST(Reader, PointerOutsideTheMessageIsACapnpError) {
  expect_capnp_error(read_application(framed({struct_pointer(100, 2, 9)})), "");
}

TEST(Reader, EmptyFirstSegmentIsACapnpError) {
  expect_capnp_error(read_application(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}), "");
}

// Every cut of a package is refused by the framing check.
TEST(Reader, EveryPrefixIsRefused) {
  const auto bytes = written(full_model());
  for (std::size_t size = 0; size < bytes.size(); size += 7) {
    auto read = read_application(std::span(bytes).first(size));
    ASSERT_FALSE(read.has_value()) << size;
    EXPECT_EQ(read.error().kind, PackageErrorKind::Invalid) << size;
  }
}

// Any single flipped byte gives either a model that passes validation or an
// error value; never a crash or a sanitizer report.
TEST(Reader, FlippedBytesGiveAModelOrAnError) {
  const auto bytes = written(built_like_model(2));
  std::size_t refused = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
      auto copy = bytes;
      copy[at] ^= mask;
      auto read = read_application(copy);
      if (read)
        EXPECT_TRUE(read->validate().has_value());
      else
        ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace zeq::package
