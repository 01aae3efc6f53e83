// The package writer's steps, declared for writer.cpp and for the tests that
// check them on their own (used by tests): the size limits of the message
// format, and building and writing a message apart, so that a test can edit
// a message before it is written. The product writes packages only through
// Application::write (application.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include <capnp/message.h>

#include "package/application.hpp"
#include "package/sink.hpp"

namespace zeq::package {

// The message format's largest list (and blob) length: 2^29 - 1.
inline constexpr std::size_t MAX_LIST_ELEMENTS = (std::size_t{1} << 29) - 1;

// The message's first segment, in words. Each later segment is at least as
// large as all earlier ones together (up to the format's segment limit), so
// the segment count grows with the logarithm of the package's size. The
// segment boundaries are part of the bytes a model gives.
inline constexpr unsigned FIRST_SEGMENT_WORDS = 1024;

// A list length as the 32-bit element count the format stores, or an error
// when the list is longer than the format allows.
PackageResult<std::uint32_t> element_count(std::size_t size);

// A text or data length as a 32-bit byte count. Texts carry a terminating zero
// byte that the format counts, so one limit serves both: fewer than 2^29 - 1 bytes.
PackageResult<std::uint32_t> blob_size(std::size_t size);

// Fills an empty message with the application, in the package's fill order
// (used by tests to write packages the writer would refuse).
// The order fixes where each object lands in the segments. The model is not
// validated here; Application::write does that first.
PackageResult<void> build_message(capnp::MessageBuilder& message, const Application& application);

// Writes a built message to the sink in the standard stream framing.
PackageResult<void> write_message(capnp::MessageBuilder& message, ByteSink& sink);

}  // namespace zeq::package
