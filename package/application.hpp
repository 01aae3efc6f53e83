// The package model of one ZEQ21 executable and its validation rules. The
// writer (writer.hpp) turns a valid model into a .zeqexe file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/package_error.hpp"
#include "support/version.hpp"

namespace zeq::package {

// Occupies [address, address + memory_size). Validation wants that range inside the tile memory
// window and apart from the tile's other non-empty segments; it does not look at `flags`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> data;  // at most memory_size bytes; the rest of the segment is zero
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  // Unique within the application. Slices refer to a tile by this number, not by its position in
  // `tiles`.
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// Validation checks the tile and its address range, but not `file_offset`.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  // Held in 64 bits, yet a size above UINT32_MAX is rejected, since tile addresses have 32 bits.
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// Validation does not compare `dtype` and `shape` with the slice sizes.
struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  // The key by which slices, the attach order and the command location find the page; it need not
  // equal the position in `pages`.
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  // Zero is rejected, so the default is the smallest valid count.
  std::uint32_t invocations = 1;
  // Exclusive end indexes into `inputs`: {1, 3} over three slices makes one batch of slice 0 and
  // one of slices 1 and 2.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  // Checked, together with `command_offset`, only when there are calls; four bytes must fit at
  // that offset.
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  // Each index must name an existing page, but pages may be repeated or left out.
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  // Must be a multiple of 4 and unique among the writes.
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

class ByteSink;  // package/sink.hpp

struct Application {
  std::string compiler_version = std::string(VERSION);
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  friend bool operator==(const Application&, const Application&) = default;

  // Stops at the first violation and leaves the model unchanged. `compiler_version` and
  // `entry_points` are not examined.
  PackageResult<void> validate() const;
  // Writes the package file; defined with the writer (writer.cpp).
  PackageResult<void> write(ByteSink& sink) const;
};

// The ends must rise strictly from above zero and finish exactly at `slice_count`. `direction`
// only goes into the message.
PackageResult<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                             std::span<const std::uint32_t> ends, std::size_t slice_count);

}  // namespace zeq::package
