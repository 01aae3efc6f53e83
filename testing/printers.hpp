// How tests show the tool's errors: the tuple form that names the variant and
// its payload as an escaped string, e.g. Link("duplicate symbol x"). Found by
// argument-dependent lookup, so GoogleTest's printers and `<<` in failure
// messages both use it.
#pragma once

#include <ostream>

#include "codegen/tile_code.hpp"
#include "linker/elf_error.hpp"
#include "package/package_error.hpp"
#include "sdk/error.hpp"
#include "support/error.hpp"

namespace zeq {
std::ostream& operator<<(std::ostream& out, const Error& error);
}
namespace zeq::linker {
std::ostream& operator<<(std::ostream& out, const ElfError& error);
}
namespace zeq::codegen {
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);
std::ostream& operator<<(std::ostream& out, const CodegenError& error);
}  // namespace zeq::codegen
namespace zeq::package {
std::ostream& operator<<(std::ostream& out, const PackageError& error);
}
namespace zeq::sdk {
std::ostream& operator<<(std::ostream& out, const SdkError& error);
}
