// What a package file says about itself beyond the model: the version of the
// layout in application.capnp. The target name and the tile memory window it
// carries are the processor's own (device/zeq21.hpp).
#pragma once

#include <cstdint>

namespace zeq::package {

// Written into every package; the reader accepts no other.
inline constexpr std::uint32_t SCHEMA_VERSION = 3;

}  // namespace zeq::package
