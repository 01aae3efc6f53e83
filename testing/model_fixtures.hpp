// Package models that the tests of the package writer and reader and of
// zeq-pkg share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "package/application.hpp"

namespace zeq::test {

// `size` bytes that differ from their neighbours, starting from `seed`.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

// One tile with no segments: the smallest model that passes validation.
package::Application minimal_model();

// Every kind of record: several tiles whose segment data far exceeds the
// first message segment, bindings of all three kinds, a host exchange with
// pages, attach order and calls with batch ends, entry points and device
// configuration writes.
package::Application full_model();

// The package bytes the writer makes of `model`; a failed write fails the test.
std::vector<std::uint8_t> written(const package::Application& model);

// The Application in a whole package file already in memory, read as the
// reader reads any source (package::read_application); memory never fails,
// so the error is the package's.
package::PackageResult<package::Application> read_application(std::span<const std::uint8_t> file);

}  // namespace zeq::test
