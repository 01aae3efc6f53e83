// The package writer: round trips through a standard reader, the stream
// framing, field placements in the written bytes, events and sink failures.
#include "package/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fcntl.h>

#include "device/zeq21.hpp"
#include "package/application.capnp.h"
#include "support/bytes.hpp"
#include "support/event.hpp"
#include "support/unique_fd.hpp"
#include "testing/event_capture.hpp"
#include "testing/model_fixtures.hpp"
#include "testing/printers.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::package {
namespace {

using test::EventCapture;
using test::full_model;
using test::minimal_model;
using test::pattern;

// Collects everything written, and the size of every write call.
struct RecordingSink final : ByteSink {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> writes;
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    // One entry per call keeps the boundaries between writes, which the joined bytes lose.
    writes.push_back(data.size());
    return {};
  }
};

// Accepts `accepted` writes, then fails every later one.
struct FailingSink final : ByteSink {
  // Left at zero, the sink refuses the very first write.
  std::size_t accepted = 0;
  std::vector<std::uint8_t> bytes;
  std::expected<void, std::error_code> write(std::span<const std::uint8_t> data) override {
    // A refused write stores nothing, so `bytes` holds just the accepted writes in full.
    if (accepted == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    --accepted;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
};

// The little-endian word at `offset`; reading past the end fails the test.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // The size is compared by subtraction because offset + 4 could wrap around. The first test must
  // come first: with a larger offset the unsigned difference would itself wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4) throw std::out_of_range("u32_at past the end");
  return load_le32(bytes.data() + offset);
}

// The written bytes as words, so that a flat-array reader can walk them.
struct Message {
  // Must stay declared before the reader: members are initialized in declaration order, and the
  // reader points into these words instead of copying them. The Message therefore has to outlive
  // every root, list or text taken from it.
  kj::Array<capnp::word> words;
  capnp::FlatArrayMessageReader reader;

  // Copies the bytes, so a temporary vector may be passed. The traversal limit is lifted because a
  // reader counts repeated visits to the same object against it, and the tests read large packages
  // more than once. The nesting limit of 64 still applies.
  explicit Message(const std::vector<std::uint8_t>& bytes)
      : words(copy(bytes)), reader(words, capnp::ReaderOptions{UINT64_MAX, 64}) {}

  ::Application::Reader root() { return reader.getRoot<::Application>(); }

  static kj::Array<capnp::word> copy(const std::vector<std::uint8_t>& bytes) {
    // A heap array of words gives the alignment the reader needs, which a byte vector does not
    // promise. The division rounds down, so a partial word at the end would be dropped; the
    // framing tests check the exact byte length separately.
    auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
    return words;
  }
};

using test::written;

// Reading a package back into the model, field by field, for comparison.
std::string str(capnp::Text::Reader text) { return std::string(text.begin(), text.size()); }

std::vector<std::uint32_t> u32s(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t value : list) out.push_back(value);
  return out;
}

// Serves inputs, outputs and weights alike, since all three lists hold the same struct. List order
// is kept, because the model comparison depends on it.
std::vector<Binding> bindings(capnp::List<::Binding>::Reader list) {
  std::vector<Binding> out;
  for (auto b : list) {
    Binding binding{str(b.getName()), str(b.getDtype()), u32s(b.getShape()), {}};
    for (auto s : b.getSlices())
      binding.slices.push_back(RegionSlice{s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    out.push_back(std::move(binding));
  }
  return out;
}

std::vector<HostSlice> host_slices(capnp::List<::HostSlice>::Reader list) {
  std::vector<HostSlice> out;
  for (auto s : list) out.push_back(HostSlice{s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  return out;
}

// Rebuilds the model from the generated getters. A field forgotten here keeps its default value,
// so the comparison fails as soon as the fixture sets that field. The schema version, target and
// tile memory range are not copied into the model, so the caller checks them on the root.
Application read_back(::Application::Reader root) {
  Application app;
  app.compiler_version = str(root.getCompilerVersion());
  for (auto t : root.getTiles()) {
    TileImage tile{t.getPhysicalTile(), t.getEntryPoint(), t.getCommandAddress(), t.getDiagnosticAddress(), {}};
    for (auto s : t.getSegments()) {
      auto data = s.getData();
      tile.segments.push_back(Segment{s.getAddress(), s.getMemorySize(),
                                      std::vector<std::uint8_t>(data.begin(), data.end()), s.getFlags()});
    }
    app.tiles.push_back(std::move(tile));
  }
  app.inputs = bindings(root.getInputs());
  app.outputs = bindings(root.getOutputs());
  app.weights = bindings(root.getWeights());
  auto e = root.getHostExchange();
  app.host_exchange.startup_mark = e.getStartupMark();
  app.host_exchange.command_page = e.getCommandPage();
  app.host_exchange.command_offset = e.getCommandOffset();
  for (auto p : e.getPages()) app.host_exchange.pages.push_back(HostPage{p.getIndex(), p.getSize()});
  app.host_exchange.attach_order = u32s(e.getAttachOrder());
  for (auto c : e.getCalls()) {
    // The values are matched to members by position. Inputs and outputs have the same type, as do
    // the two batch end lists, so swapping a pair would still compile and show up only in the
    // comparison.
    HostCall call{str(c.getName()),
                  c.getCommand(),
                  c.getPhases(),
                  host_slices(c.getInputs()),
                  host_slices(c.getOutputs()),
                  c.getInvocations(),
                  u32s(c.getInputBatchEnds()),
                  u32s(c.getOutputBatchEnds())};
    app.host_exchange.calls.push_back(std::move(call));
  }
  for (auto p : root.getEntryPoints())
    app.entry_points.push_back(EntryPoint{str(p.getName()), p.getCommand(), p.getExternalSyncs()});
  for (auto w : root.getDeviceConfigWrites())
    app.device_config_writes.push_back(DeviceConfigWrite{w.getOffset(), w.getValue()});
  return app;
}

TEST(Writer, FullModelReadsBackUnchangedAcrossSeveralSegments) {
  const Application model = full_model();
  const auto bytes = written(model);
  ASSERT_GE(bytes.size(), 8u);
  // The stream starts with the segment count minus one, so a stored 0 means one segment.
  const std::uint32_t segments = u32_at(bytes, 0) + 1;
  EXPECT_GT(segments, 2u);
  EXPECT_LE(u32_at(bytes, 4), 1024u);  // segment 0 is the builder's first 1024-word segment

  Message message(bytes);
  auto root = message.root();
  // The table entry of segment i is at byte 4 + 4 * i, which for the last one, i = segments - 1,
  // gives 4 * segments. With three segments that is byte 12.
  EXPECT_EQ(message.reader.getSegment(segments - 1).size(), u32_at(bytes, 4 * segments));
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(str(root.getTarget()), "zeq21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
  const Application back = read_back(root);
  EXPECT_EQ(back.tiles.size(), model.tiles.size());
  // The read-back side uses at(), which throws when a list came back too short, where plain
  // indexing would be undefined. These single checks also narrow down a failure that the
  // comparison of whole models reports as just false.
  EXPECT_EQ(back.tiles.at(4).segments.at(2).data, model.tiles[4].segments[2].data);
  EXPECT_EQ(back.host_exchange.calls.at(0).invocations, 2u);
  EXPECT_EQ(back.host_exchange.calls.at(1).invocations, 1u);
  EXPECT_TRUE(back == model);
}

TEST(Writer, SameModelGivesSameBytes) {
  const Application model = full_model();
  // Builds the message twice from one model, so content that varies between builds, such as
  // uninitialized padding, would show up as a difference.
  EXPECT_EQ(written(model), written(model));
}

// Segment count, table and total length of the stream framing.
struct FramingCase {
  std::string name;
  std::vector<std::size_t> segment_data;  // bytes of data of each segment of tile 0
  // The real count; the stream stores one less.
  std::uint32_t segments;
  // Bytes before the first segment: 4 for the count and 4 per segment, rounded up to 8. One
  // segment gives 8, two give 12 and so 16, three give exactly 16.
  std::size_t header;
};

// Lets the test framework print the case name in place of the raw bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public testing::TestWithParam<FramingCase> {};

// Lays the segments end to end from the base of tile memory, each with as much memory as data, so
// they do not overlap. An empty list leaves the minimal model as it is. The sizes must stay small
// enough for the sum to fit tile memory and 32 bits.
Application model_with_data(const std::vector<std::size_t>& sizes) {
  Application app = minimal_model();
  std::uint32_t address = zeq21::TILE_MEMORY_BASE;
  for (std::size_t size : sizes) {
    const auto memory = static_cast<std::uint32_t>(size);
    app.tiles[0].segments.push_back(Segment{address, memory, pattern(size, 1), 0});
    address += memory;
  }
  return app;
}

TEST_P(Framing, TableCountsTheWordsInUse) {
  const FramingCase& c = GetParam();
  RecordingSink sink;
  ASSERT_TRUE(model_with_data(c.segment_data).write(sink).has_value());
  const auto& bytes = sink.bytes;
  // Guards the reads of the table below.
  ASSERT_GE(bytes.size(), c.header);
  EXPECT_EQ(u32_at(bytes, 0), c.segments - 1);
  // Sums the table's sizes, which count the words in use. Room a segment was allocated but did not
  // fill must not reach the stream, and the length check below would expose it.
  std::size_t words = 0;
  for (std::uint32_t i = 0; i < c.segments; ++i) words += u32_at(bytes, 4 + 4 * i);
  if (c.segments % 2 == 0) {
    EXPECT_EQ(u32_at(bytes, 4 + 4 * c.segments), 0u);  // fill to a word boundary
  }
  EXPECT_EQ(bytes.size(), c.header + 8 * words);

  // The table leaves as its first word, then the rest; each segment in one write.
  std::vector<std::size_t> expected{8};
  // With one segment the count and its single size fill the first word, so there is no second
  // table write.
  if (c.header > 8) expected.push_back(c.header - 8);
  for (std::uint32_t i = 0; i < c.segments; ++i) expected.push_back(8 * std::size_t{u32_at(bytes, 4 + 4 * i)});
  // Compares the order and size of the calls, so a segment split over two writes fails even if the
  // joined bytes are right.
  EXPECT_EQ(sink.writes, expected);
  Message message(bytes);
  // Reading the root back shows that the pointers between segments still resolve after framing.
  EXPECT_EQ(message.root().getTiles()[0].getSegments().size(), c.segment_data.size());
}

// 9000 bytes are 1125 words, more than the 1024 of the first segment, so each such block needs
// room elsewhere. 64 bytes are 8 words and fit beside the small objects.
INSTANTIATE_TEST_SUITE_P(Writer, Framing,
                         testing::Values(FramingCase{"OneSegment", {}, 1, 8},
                                         FramingCase{"OneSegmentWithSmallData", {64}, 1, 8},
                                         FramingCase{"TwoSegments", {9000}, 2, 16},
                                         FramingCase{"ThreeSegments", {9000, 9000}, 3, 16}),
                         [](const auto& info) { return info.param.name; });

// The segments the writer's message builder makes: a first one of
// FIRST_SEGMENT_WORDS, then each new one at least as large as all before it
// together, and an object goes to the newest segment with room. Each 9000
// bytes of data take 1126 words with their landing pad: the third segment is
// large enough (4300 words) for the fourth object as well.
TEST(Writer, SegmentsGrowWithTheMessage) {
  MemorySink sink;
  // After the first 1024 words, the next segment gets the 1126 words the block needs and is full.
  // The one after gets 1024 + 1126 = 2150, and one block leaves 1024 words, too few for another.
  // The last gets 1024 + 1126 + 2150 = 4300 and takes the remaining two blocks.
  ASSERT_TRUE(model_with_data({9000, 9000, 9000, 9000}).write(sink).has_value());
  const auto& bytes = sink.bytes;
  ASSERT_EQ(u32_at(bytes, 0), 3u);
  EXPECT_LE(u32_at(bytes, 4), FIRST_SEGMENT_WORDS);
  // 9000 / 8 = 1125 words of data plus one word for the landing pad.
  EXPECT_EQ(u32_at(bytes, 8), 1126u);
  EXPECT_EQ(u32_at(bytes, 12), 1126u);
  // Two blocks of 1126 words; the table counts these, not the 4300 words allocated.
  EXPECT_EQ(u32_at(bytes, 16), 2252u);
}

TEST(Writer, MinimalModelIsOneSegmentWithPresentEmptyLists) {
  const auto bytes = written(minimal_model());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(u32_at(bytes, 0), 0u);
  // One segment has an 8-byte header, followed directly by its words.
  EXPECT_EQ(bytes.size(), 8 + 8 * std::size_t{u32_at(bytes, 4)});
  // Word 0 of the segment is a struct pointer to the root: 2 data words, 9 pointers.
  EXPECT_EQ(u32_at(bytes, 8) & 3, 0u);
  // The upper half of a struct pointer holds the data word count in its low 16 bits and the
  // pointer count in its high 16, so the expected value is 0x00090002.
  EXPECT_EQ(u32_at(bytes, 12), 2u | 9u << 16);

  Message message(bytes);
  auto root = message.root();
  EXPECT_EQ(str(root.getCompilerVersion()), "0.1.0");
  // Both halves are needed: a getter on a null pointer also returns an empty list, so the size
  // alone cannot tell a list that was written empty from one that was left out.
  EXPECT_TRUE(root.hasInputs() && root.getInputs().size() == 0);
  EXPECT_TRUE(root.hasOutputs() && root.getOutputs().size() == 0);
  EXPECT_TRUE(root.hasWeights() && root.getWeights().size() == 0);
  EXPECT_TRUE(root.hasEntryPoints() && root.getEntryPoints().size() == 0);
  EXPECT_TRUE(root.hasDeviceConfigWrites() && root.getDeviceConfigWrites().size() == 0);
  ASSERT_TRUE(root.hasHostExchange());
  auto exchange = root.getHostExchange();
  // These lists are checked for presence here; the exchange must exist first, hence the assertion
  // above.
  EXPECT_TRUE(exchange.hasPages() && exchange.hasAttachOrder() && exchange.hasCalls());
  ASSERT_EQ(root.getTiles().size(), 1u);
  EXPECT_TRUE(root.getTiles()[0].hasSegments());
  EXPECT_EQ(root.getTiles()[0].getSegments().size(), 0u);
}

TEST(Writer, EmptyCompilerVersionIsATextOfOneZeroByte) {
  // Begins with a valid model so that the empty version is the one thing that differs.
  Application app = minimal_model();
  app.compiler_version = "";
  Message message(written(app));
  capnp::AnyStruct::Reader root = message.root();
  ASSERT_TRUE(message.root().hasCompilerVersion());
  // Reads the text's pointer as a plain byte list, which has the same encoding. The text getter
  // leaves the terminating zero out of its size and so could not show that it was stored.
  auto text = root.getPointerSection()[0].getAs<capnp::List<std::uint8_t>>();
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0], 0u);
  EXPECT_EQ(message.root().getCompilerVersion().size(), 0u);
}

// Field placement: the exact data section and pointer count of every struct,
// read from the written bytes rather than from the generated code.
struct Field {
  // In bytes from the start of the struct's data section.
  std::size_t offset;
  std::size_t width;  // 4 or 8 bytes
  std::uint64_t value;
};

// Bytes that no field names stay zero, so the comparison also demands that padding is zero and
// that nothing was stored outside the listed fields.
std::vector<std::uint8_t> data_section(std::size_t words, std::vector<Field> fields) {
  std::vector<std::uint8_t> data(8 * words, 0);
  for (const Field& f : fields) {
    // Subtracts for the same reason as u32_at. A wrong table entry throws and fails the test
    // rather than writing past the vector.
    if (f.offset > data.size() || data.size() - f.offset < f.width) throw std::out_of_range("field past the section");
    if (f.width == 8)
      store_le<std::uint64_t>(data.data() + f.offset, f.value);
    else if (f.width == 4)
      store_le32(data.data() + f.offset, static_cast<std::uint32_t>(f.value));
    else
      throw std::invalid_argument("field width is neither 4 nor 8");
  }
  return data;
}

// Compares the section byte for byte, including its length, so a struct that gained or lost a word
// fails even when all named fields match. It looks at the untyped struct because typed getters
// would hide where a value is stored.
void expect_layout(capnp::AnyStruct::Reader any, std::vector<std::uint8_t> data, std::size_t pointers) {
  auto section = any.getDataSection();
  EXPECT_EQ(std::vector<std::uint8_t>(section.begin(), section.end()), data);
  EXPECT_EQ(any.getPointerSection().size(), pointers);
}

// Values placed next to each other differ, and many have a different value in each byte, so
// swapped fields, a wrong offset or a reversed byte order all change the expected section.
Application placement_model() {
  Application app;
  app.compiler_version = "cv";
  app.tiles = {
      TileImage{0x01020304, 0x11121314, 0x21222324, 0x31323334, {Segment{0x4c000, 0x10, {1, 2, 3}, 0x41424344}}}};
  // The file offset uses all eight bytes, so storing just its lower half would be noticed. The
  // slice at 0x4c008 with 4 bytes lies inside the segment above, which covers 0x4c000 to 0x4c010.
  app.inputs = {Binding{"name", "dtype", {5, 6}, {RegionSlice{0x01020304, 0x4c008, 0x1112131415161718, 4}}}};
  HostExchange& e = app.host_exchange;
  e.startup_mark = 0x01020304;
  e.command_page = 7;
  e.command_offset = 0x10;
  // 0x1000000000 is 2^36, whose low 32 bits are zero: a size cut to 32 bits would read as 0.
  e.pages = {HostPage{7, 0x1000000000}};
  e.attach_order = {7};
  HostCall c;
  c.name = "call";
  c.command = 0x01020304;
  c.phases = 0x11121314;
  // Differs from the schema's default of 1, which would be stored as zero and look like an
  // unwritten field.
  c.invocations = 2;
  c.inputs = {HostSlice{7, 0x20, 0x2122232425262728, 0x30}};
  c.outputs = {HostSlice{7, 0x40, 0, 0}};
  // The output batch ends stay empty, which lets the test tell the two neighbouring lists apart.
  c.input_batch_ends = {1};
  e.calls = {c};
  app.entry_points = {EntryPoint{"run", 0x01020304, 0x11121314}};
  app.device_config_writes = {DeviceConfigWrite{0x04030204, 0x11121314}};
  return app;
}

TEST(Writer, EveryStructHasItsPlacements) {
  Message message(written(placement_model()));
  auto root = message.root();
  // The root has fields up to byte 12 of its 16; the last four must be zero.
  expect_layout(root, data_section(2, {{0, 4, 3}, {4, 4, 0x4c000}, {8, 4, 0x9c000}}), 9);
  // The model sets no target, so this text comes from the writer itself. Reading it by pointer
  // index pins its slot as well as its content.
  EXPECT_EQ(str(capnp::AnyStruct::Reader(root).getPointerSection()[1].getAs<capnp::Text>()), "zeq21");

  auto tile = root.getTiles()[0];
  expect_layout(tile,
                data_section(2, {{0, 4, 0x01020304}, {4, 4, 0x11121314}, {8, 4, 0x21222324}, {12, 4, 0x31323334}}), 1);
  // Three 4-byte fields leave bytes 12 to 15 as padding.
  expect_layout(tile.getSegments()[0], data_section(2, {{0, 4, 0x4c000}, {4, 4, 0x10}, {8, 4, 0x41424344}}), 1);
  auto data = capnp::AnyStruct::Reader(tile.getSegments()[0]).getPointerSection()[0].getAs<capnp::Data>();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), (std::vector<std::uint8_t>{1, 2, 3}));

  auto binding = root.getInputs()[0];
  // A binding stores nothing but pointers, so its expected data section is empty.
  expect_layout(binding, {}, 4);
  auto binding_pointers = capnp::AnyStruct::Reader(binding).getPointerSection();
  EXPECT_EQ(str(binding_pointers[0].getAs<capnp::Text>()), "name");
  EXPECT_EQ(str(binding_pointers[1].getAs<capnp::Text>()), "dtype");
  EXPECT_EQ(u32s(binding_pointers[2].getAs<capnp::List<std::uint32_t>>()), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(binding_pointers[3].getAs<capnp::List<::RegionSlice>>().size(), 1u);
  // The size is 8 bytes wide even though 4 is a small number, so the struct takes three full words
  // and no padding.
  expect_layout(binding.getSlices()[0],
                data_section(3, {{0, 4, 0x01020304}, {4, 4, 0x4c008}, {8, 8, 0x1112131415161718}, {16, 8, 4}}), 0);

  auto exchange = root.getHostExchange();
  expect_layout(exchange, data_section(2, {{0, 4, 0x01020304}, {4, 4, 7}, {8, 8, 0x10}}), 3);
  // The 8-byte size has to start on a multiple of 8, which leaves bytes 4 to 7 unused after the
  // index.
  expect_layout(exchange.getPages()[0], data_section(2, {{0, 4, 7}, {8, 8, 0x1000000000}}), 0);
  auto call = exchange.getCalls()[0];
  // invocations is stored XORed with its default of 1: 2 is stored as 3.
  expect_layout(call, data_section(2, {{0, 4, 0x01020304}, {4, 4, 0x11121314}, {8, 4, 3}}), 5);
  auto call_pointers = capnp::AnyStruct::Reader(call).getPointerSection();
  EXPECT_EQ(str(call_pointers[0].getAs<capnp::Text>()), "call");
  // The fixture gives the input slice offset 0x20 and the output slice 0x40, so exchanging these
  // two pointers is caught although both lists have one element of the same type.
  EXPECT_EQ(call_pointers[1].getAs<capnp::List<::HostSlice>>()[0].getPageOffset(), 0x20u);
  EXPECT_EQ(call_pointers[2].getAs<capnp::List<::HostSlice>>()[0].getPageOffset(), 0x40u);
  EXPECT_EQ(u32s(call_pointers[3].getAs<capnp::List<std::uint32_t>>()), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(call_pointers[4].getAs<capnp::List<std::uint32_t>>().size(), 0u);
  // Here too bytes 4 to 7 are padding before the first 8-byte field.
  expect_layout(call.getInputs()[0],
                data_section(4, {{0, 4, 7}, {8, 8, 0x20}, {16, 8, 0x2122232425262728}, {24, 8, 0x30}}), 0);

  expect_layout(root.getEntryPoints()[0], data_section(1, {{0, 4, 0x01020304}, {4, 4, 0x11121314}}), 1);
  expect_layout(root.getDeviceConfigWrites()[0], data_section(1, {{0, 4, 0x04030204}, {4, 4, 0x11121314}}), 0);
}

// Where an object starts in the message: structs by their data section,
// lists by their first element, texts and data by their first byte.
const void* location(capnp::AnyStruct::Reader object) { return object.getDataSection().begin(); }
// This overload serves lists of plain numbers, whose elements are not structs and have no data
// section of their own.
const void* location(capnp::AnyList::Reader list) { return list.getRawBytes().begin(); }
const void* location(capnp::Text::Reader text) { return text.begin(); }
const void* location(capnp::Data::Reader data) { return data.begin(); }

// In a one-segment message every object follows the previous allocation, so
// their positions show the fill order.
TEST(Writer, ObjectsLandInFillOrder) {
  const auto bytes = written(placement_model());
  // With more segments an object could land in a later one than its successor, and positions would
  // no longer show the order of filling.
  ASSERT_EQ(u32_at(bytes, 0), 0u);
  Message message(bytes);
  auto root = message.root();
  auto tile = root.getTiles()[0];
  // A binding has no data words, so its empty section begins where its pointers begin, which still
  // marks its place.
  auto binding = root.getInputs()[0];
  auto exchange = root.getHostExchange();
  auto call = exchange.getCalls()[0];
  auto entry = root.getEntryPoints()[0];
  // The addresses can be compared because the reader works in place on one array. The order is not
  // that of the pointer slots: inputBatchEnds has slot 3 in a call but is filled before the inputs
  // in slot 1. Lists that are empty in this model are left out, since they have no element to
  // locate.
  const std::vector<std::pair<const char*, const void*>> objects = {
      {"root", location(root)},
      {"compilerVersion", location(root.getCompilerVersion())},
      {"target", location(root.getTarget())},
      {"tiles", location(tile)},
      {"segments", location(tile.getSegments()[0])},
      {"data", location(tile.getSegments()[0].getData())},
      {"inputs", location(binding)},
      {"name", location(binding.getName())},
      {"dtype", location(binding.getDtype())},
      {"shape", location(binding.getShape())},
      {"slices", location(binding.getSlices()[0])},
      {"hostExchange", location(exchange)},
      {"pages", location(exchange.getPages()[0])},
      {"attachOrder", location(exchange.getAttachOrder())},
      {"calls", location(call)},
      {"call name", location(call.getName())},
      {"inputBatchEnds", location(call.getInputBatchEnds())},
      {"call inputs", location(call.getInputs()[0])},
      {"call outputs", location(call.getOutputs()[0])},
      {"entryPoints", location(entry)},
      {"entry name", location(entry.getName())},
      {"deviceConfigWrites", location(root.getDeviceConfigWrites()[0])},
  };
  // Checking neighbours is enough, as a strict order between each pair orders the whole list.
  for (std::size_t i = 1; i < objects.size(); ++i)
    EXPECT_LT(objects[i - 1].second, objects[i].second) << objects[i - 1].first << " before " << objects[i].first;
}

TEST(Writer, InvocationsOfOneAreStoredAsZero) {
  Application app = minimal_model();
  app.host_exchange.pages = {HostPage{0, 8}};
  // Stored values are 1 ^ 1 = 0, 2 ^ 1 = 3 and 0xffffffff ^ 1 = 0xfffffffe. Zero is absent because
  // the model check refuses a call without invocations.
  for (std::uint32_t invocations : {1u, 2u, 0xffffffffu}) {
    HostCall call;
    call.name = "c";
    call.invocations = invocations;
    // Replaces the list on each round, so index 0 is the call under test.
    app.host_exchange.calls = {call};
    Message message(written(app));
    auto read = message.root().getHostExchange().getCalls()[0];
    EXPECT_EQ(read.getInvocations(), invocations);
    auto stored = capnp::AnyStruct::Reader(read).getDataSection();
    // The field occupies bytes 8 to 11, so the raw read below needs at least 12.
    ASSERT_GE(stored.size(), 12u);
    EXPECT_EQ(load_le32(stored.begin() + 8), invocations ^ 1u);
  }
}

TEST(Writer, LogsTwoEventsAroundASuccessfulWrite) {
  // Created before the write so that it sees the opening event too.
  EventCapture capture;
  MemorySink sink;
  ASSERT_TRUE(full_model().write(sink).has_value());
  // Stops the test here if the count is wrong, since both events are indexed below.
  ASSERT_EQ(capture.events.size(), 2u);
  EXPECT_EQ(capture.events[0].message, "writing application package");
  EXPECT_EQ(capture.events[1].message, "application package written");
  for (const auto& event : capture.events) {
    EXPECT_EQ(event.level, Level::Info);
    EXPECT_EQ(event.target, "zeq_package");
  }
  // Fields are compared as text; the fixture has five tiles.
  EXPECT_EQ(capture.field("writing application package", "tiles"), "5");
  EXPECT_TRUE(capture.events[1].fields.empty());
}

TEST(Writer, InvalidModelWritesNothingAndLogsNothing) {
  EventCapture capture;
  Application app = full_model();
  // Breaks a single rule in an otherwise valid model, so the expected error can come from nothing
  // else.
  app.host_exchange.calls[0].invocations = 0;
  RecordingSink sink;
  auto result = app.write(sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), invalid_package("host call first has no invocations"));
  EXPECT_TRUE(sink.bytes.empty());
  // An empty write would leave no bytes but still be recorded here, so this shows that the sink
  // was not called at all.
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(capture.events.empty());

  // Reuses the sink and the capture, so the checks that follow cover both refused models.
  EXPECT_EQ(Application{}.write(sink), std::unexpected(invalid_package("application has no tiles")));
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(capture.events.empty());
}

// A file sink's failure names the file it was writing.
TEST(Writer, FileSinkFailureNamesItsFile) {
  // Linux's /dev/full can be opened for writing, but each write to it fails with "No space left on
  // device".
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  // The second argument is the name that appears in the error;
  // FileSinkOnAFullDeviceReportsItsError builds its sink without one.
  FileSink sink(full.get(), "/dev/full");
  auto result = full_model().write(sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Cap'n Proto error: package write failed: /dev/full: No space left on device");
}

// The parameter is the number of writes the sink accepts before it fails.
class SinkFailure : public testing::TestWithParam<std::size_t> {};

TEST_P(SinkFailure, BecomesACapnpErrorCarryingTheSinkText) {
  // Written before the capture exists. Otherwise the events of this successful write would be
  // recorded, and the check that no completion event appeared would fail.
  const std::vector<std::uint8_t> whole = written(full_model());
  EventCapture capture;
  FailingSink sink;
  sink.accepted = GetParam();
  auto result = full_model().write(sink);
  ASSERT_FALSE(result.has_value());
  const PackageError& error = result.error();
  EXPECT_EQ(error.kind, PackageErrorKind::Capnp);
  EXPECT_TRUE(error.display().starts_with("Cap'n Proto error: ")) << error.display();
  EXPECT_EQ(error.display(), "Cap'n Proto error: package write failed: No space left on device");
  // The cause is the same text without the prefix of the error kind.
  EXPECT_EQ(error.causes(), std::vector<std::string>{"package write failed: No space left on device"});
  // Whatever reached the sink before the failure stays there.
  ASSERT_LE(sink.bytes.size(), whole.size());
  // The three-iterator form reads as many bytes from `whole` as the sink holds, which is why the
  // length is asserted first. What arrived must be an exact prefix of the full package.
  EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.begin()));
  // One accepted write is enough to leave bytes behind, as the first one carries the 8-byte table
  // word.
  EXPECT_EQ(sink.bytes.empty(), GetParam() == 0);
  // The opening event is logged before the sink is used, so it appears even when the first write
  // fails; the closing event must not.
  ASSERT_NE(capture.find("writing application package"), nullptr);
  EXPECT_EQ(capture.find("application package written"), nullptr);
}

// The full model has more than two segments, so its table takes two writes and each segment one
// more, at least five in all. The cases fail at the first table word, the rest of the table, the
// first segment and the second segment.
INSTANTIATE_TEST_SUITE_P(Writer, SinkFailure, testing::Values(0, 1, 2, 3));

TEST(Writer, FileSinkOnAFullDeviceReportsItsError) {
  UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Systems without the device skip this test instead of failing it.
  if (!fd) GTEST_SKIP() << "/dev/full is not available";
  FileSink sink(fd.get());
  // The minimal model shows that even a package of one small segment reports the failure.
  auto result = minimal_model().write(sink);
  fd.reset();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().display().starts_with("Cap'n Proto error: "));
  EXPECT_NE(result.error().display().find("No space left on device"), std::string::npos) << result.error().display();
}

TEST(Writer, SchemaToolDecodesAWrittenPackage) {
  const test::ScratchDir dir;
  const auto path = dir / "decode.zeqexe";
  {
    // The inner scope closes the file before the schema tool opens it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    FileSink sink(fd.get());
    auto result = full_model().write(sink);
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  // The schema tool reads the message from standard input; the shell redirects it.
  const auto run = test::run_program({"/bin/sh", "-c", "exec \"$0\" decode \"$1\" Application < \"$2\"", ZEQ_CAPNP_TOOL,
                                      ZEQ_SOURCE_DIR "/package/application.capnp", path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& decoded = run.out;
  // The tool prints numbers in decimal: 311296 is 0x4c000, 638976 is 0x9c000, 3735928559 is
  // 0xdeadbeef and 4294967295 is 2^32 - 1, the largest 32-bit value. Each text is searched for
  // anywhere in the output, so neither its position nor its repetition is checked.
  for (const char* expected :
       {"schemaVersion = 3", "compilerVersion = \"9.8.7-test\"", "target = \"zeq21\"", "tileMemoryBase = 311296",
        "tileMemorySize = 638976", "physicalTile = 14", "name = \"completion\"", "dtype = \"f32\"",
        "startupMark = 3735928559", "attachOrder = [5, 2, 5]", "invocations = 2", "inputBatchEnds = [1, 3]",
        "name = \"other\"", "externalSyncs = 2", "value = 4294967295"})
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected;
}

struct LimitCase {
  std::string name;
  // A plain function pointer, so list and blob limits share one test body.
  PackageResult<std::uint32_t> (*convert)(std::size_t);
  std::size_t size;
  bool accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FormatLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(FormatLimits, CountsBeyondTheFormatBecomeErrors) {
  const LimitCase& c = GetParam();
  auto result = c.convert(c.size);
  if (c.accepted) {
    ASSERT_TRUE(result.has_value());
    // Compares with the original 64-bit size, so a value shortened on the way would not match.
    EXPECT_EQ(*result, c.size);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PackageErrorKind::Capnp);
    // The rejected size has to appear in full in the message, not cut to 32 bits.
    EXPECT_NE(result.error().message.find(std::to_string(c.size)), std::string::npos) << result.error().message;
  }
}

// The largest list is 536870911 elements, but the largest blob is 536870910 bytes because a text's
// terminating zero takes one. The last cases guard against converting before checking: cut to 32
// bits, 2^32 becomes 0 and 2^32 + 5 becomes 5, and both would pass as valid sizes.
INSTANTIATE_TEST_SUITE_P(Writer, FormatLimits,
                         testing::Values(LimitCase{"EmptyList", element_count, 0, true},
                                         LimitCase{"LargestList", element_count, MAX_LIST_ELEMENTS, true},
                                         LimitCase{"ListTooLong", element_count, MAX_LIST_ELEMENTS + 1, false},
                                         LimitCase{"ListBeyond32Bits", element_count, std::size_t{1} << 32, false},
                                         LimitCase{"LargestBlob", blob_size, MAX_LIST_ELEMENTS - 1, true},
                                         LimitCase{"BlobTooLong", blob_size, MAX_LIST_ELEMENTS, false},
                                         LimitCase{"BlobBeyond32Bits", blob_size, (std::size_t{1} << 32) + 5, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zeq::package
