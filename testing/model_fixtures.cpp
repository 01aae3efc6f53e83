// Package models that the tests of the package writer and reader and of
// zeq-pkg share.
#include "testing/model_fixtures.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "package/reader.hpp"
#include "package/sink.hpp"
#include "testing/printers.hpp"

namespace zeq::test {

using namespace package;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  // Neighbours differ by 7 modulo 256, which alone would repeat every 256 bytes; the `i >> 8` term
  // shifts each block by one more. With seed 0, byte 0 is 0, byte 1 is 7 and byte 256 is 1.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return data;
}

Application minimal_model() {
  Application app;
  app.tiles = {TileImage{}};
  return app;
}

Application full_model() {
  Application app;
  app.compiler_version = "9.8.7-test";
  for (std::uint32_t t = 0; t < 5; ++t) {
    TileImage tile{10 + t, 0x4c010 + t, 0x58000 + t, 0x59000 + t, {}};
    // The segments cover data of uneven length (3001 to 3005 bytes), no data, and data of exactly
    // 0x4000 bytes. Their addresses are not ascending, so a reader or writer that sorted them
    // would show up in a comparison.
    tile.segments = {
        Segment{0x4c000, 0x1000, pattern(3001 + t, static_cast<std::uint8_t>(t)), 5},
        Segment{0x60000, 0, {}, 0},
        Segment{0x50000, 0x4000, pattern(0x4000, static_cast<std::uint8_t>(40 + t)), 0x80000000u + t},
    };
    app.tiles.push_back(std::move(tile));
  }
  app.inputs = {Binding{"in0", "f32", {2, 3, 4}, {RegionSlice{10, 0x70000, 16, 12}, RegionSlice{11, 0x70000, 28, 12}}}};
  app.outputs = {Binding{"completion", "u32", {1}, {RegionSlice{10, 0x58000, 0, 4}}}};
  // The first weight has empty text and lists, and the second holds the largest 64-bit value.
  app.weights = {Binding{"w", "", {}, {}}, Binding{"w2", "u8", {7}, {RegionSlice{14, 0xe7ff0, UINT64_MAX, 0x10}}}};
  HostExchange& exchange = app.host_exchange;
  exchange.startup_mark = 0xdeadbeef;
  exchange.command_page = 2;
  exchange.command_offset = 8;
  // The second page's size needs more than 32 bits.
  exchange.pages = {HostPage{2, 64}, HostPage{5, 0x100000000ull}};
  // Page 5 appears twice, so both order and duplicates have to survive.
  exchange.attach_order = {5, 2, 5};
  HostCall first;
  first.name = "first";
  first.command = 0x11;
  first.phases = 3;
  first.inputs = {HostSlice{5, 0, 1, 4}, HostSlice{5, 0xfffffff0ull, 2, 16}, HostSlice{2, 12, 3, 4}};
  first.outputs = {HostSlice{2, 32, 4, 32}};
  first.invocations = 2;
  // The ends count from the start of the list: 1 and 3 divide the three inputs into the first one
  // and the next two, and the last end equals the number of inputs.
  first.input_batch_ends = {1, 3};
  first.output_batch_ends = {1};
  HostCall second;
  second.name = "second";
  second.command = 0x22;
  // The second call keeps its slices and batch ends at their defaults.
  exchange.calls = {first, second};
  app.entry_points = {EntryPoint{"run", 0, 0}, EntryPoint{"other", 7, 2}};
  app.device_config_writes = {DeviceConfigWrite{0, 1}, DeviceConfigWrite{4, 0xffffffff}};
  return app;
}

std::vector<std::uint8_t> written(const Application& model) {
  package::MemorySink sink;
  const auto result = model.write(sink);
  // A failed write is recorded but does not stop here, so the caller still gets whatever bytes the
  // sink holds.
  EXPECT_TRUE(result.has_value()) << result.error();
  return sink.bytes;
}

package::PackageResult<package::Application> read_application(std::span<const std::uint8_t> file) {
  package::MemorySource source(file);
  // The qualified name selects the package reader, not this function of the same name.
  auto application = package::read_application(source);
  // std::get throws if the error is of another type than PackageError.
  if (!application) return std::unexpected(std::get<package::PackageError>(application.error()));
  return std::move(*application);
}

}  // namespace zeq::test
