// The kernel.gp container that kvsc writes and kvs-objdump reads: one ELF
// object plus its JSON metadata, tagged with the target they were built for.
//
// Format (all integers little-endian):
//   offset  size  field
//        0     4  magic "ZQGP"
//        4     2  format version, 1
//        6     2  N, length of the target name
//        8     4  L, length of the object
//       12     4  M, length of the metadata
//       16     4  CRC-32 (zlib) of every byte from offset 20 to the end
//       20     N  target name, e.g. "zeq21", no terminator
//     20+N     L  the ELF object
//   20+N+L     M  the metadata JSON
// The file ends exactly after the metadata.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/error.hpp"

namespace zeq::sdk {

inline constexpr std::uint16_t CONTAINER_VERSION = 1;
inline constexpr std::size_t CONTAINER_HEADER_SIZE = 20;

struct Container {
  std::string target;
  std::vector<std::uint8_t> object;
  std::string metadata;

  friend bool operator==(const Container&, const Container&) = default;
};

SdkResult<std::vector<std::uint8_t>> write_container(const Container& container);

// Container errors name what is wrong; nothing is returned from a damaged file.
SdkResult<Container> read_container(std::span<const std::uint8_t> bytes);

}  // namespace zeq::sdk
