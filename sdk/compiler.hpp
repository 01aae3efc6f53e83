// What kvsc does between reading the source and writing kernel.gp: assemble,
// write the ELF object, describe it, and pack both into a container.
#pragma once

#include <string_view>

#include "sdk/container.hpp"
#include "sdk/error.hpp"

namespace zeq::sdk {

SdkResult<Container> compile(std::string_view source_name, std::string_view text);

}  // namespace zeq::sdk
