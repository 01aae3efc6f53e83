// Links object files given as byte buffers, as tests hand them over: each
// buffer parsed, then linked.
#pragma once

#include <cstdint>
#include <span>

#include "linker/link.hpp"

namespace zeq::test {

// Parses every buffer in order (the first that does not parse ends the call
// with the reader's error), then links the objects. The buffers are only read.
linker::ElfResult<linker::LinkedImage> link_image(std::span<const std::span<const std::uint8_t>> buffers,
                                                  const linker::LinkOptions& options);

}  // namespace zeq::test
