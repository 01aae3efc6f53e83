// Package models shared by the writer's and the reader's tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/application.hpp"

namespace zeq::package::fixtures {

// `size` bytes that differ from their neighbours, starting from `seed`.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

// One tile with no segments: the smallest model that passes validation.
Application minimal_model();

// Every kind of record: several tiles whose segment data far exceeds the
// first message segment, bindings of all three kinds, a host exchange with
// pages, attach order and calls with batch ends, entry points and device
// configuration writes.
Application full_model();

}  // namespace zeq::package::fixtures
