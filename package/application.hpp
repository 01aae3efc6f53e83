// The package model of one ZEQ21 executable, its validation rules and the
// writer of the .zeqexe package file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::package {

// Tile memory window that a package may fill: [TILE_MEMORY_BASE, TILE_MEMORY_END).
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_END = 0xe8000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = TILE_MEMORY_END - TILE_MEMORY_BASE;

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t flags = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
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
  std::uint32_t invocations = 1;
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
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
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

enum class PackageErrorKind { Capnp, Invalid };

struct PackageError {
  PackageErrorKind kind = PackageErrorKind::Invalid;
  // Capnp: the library's description. Invalid: the message.
  std::string message;

  // "Cap'n Proto error: ..." or "invalid package: ..."
  std::string display() const;
  // Capnp carries the library's error as its cause; Invalid has none.
  std::vector<std::string> causes() const;
  // Tuple form naming the variant, e.g. Invalid("application has no tiles").
  std::string debug() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;
};

// The two variants, built from their payloads.
PackageError capnp_error(std::string description);
PackageError invalid_package(std::string message);

template <typename T>
using PackageResult = std::expected<T, PackageError>;

// Destination of a package: accepts sequential writes. A failed write returns
// the text of the underlying input/output error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
};

// A sink over an open file descriptor, which it does not own.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  friend bool operator==(const Application&, const Application&) = default;

  PackageResult<void> validate() const;
  PackageResult<void> write(ByteSink& sink) const;
};

PackageResult<void> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                             std::span<const std::uint32_t> ends,
                                             std::size_t slice_count);

}  // namespace zeq::package
