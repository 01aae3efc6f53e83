// Io errors from errno values, carrying the operating system's message.
#pragma once

#include <system_error>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

inline linker::ElfError os_error(int code) { return linker::io_error(std::error_code(code, std::generic_category())); }

}  // namespace zeq::toolchain
