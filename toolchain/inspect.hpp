// Kernel object inspection: the check every kernel object passes before the
// linker sees it or a cache entry is reused.
#pragma once

#include <cstdint>
#include <span>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Checks that bytes are a parseable little-endian ELF32 object for the ZEQ21
// machine (zeq21::ELF_MACHINE). Link for a foreign identification or machine,
// Object when the reader rejects the object.
ElfResult<void> inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace zeq::toolchain
