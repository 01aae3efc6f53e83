// ELF test objects described in YAML and assembled by yaml2obj.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linker/link.hpp"

namespace zeq::test {

// The file header a fixture starts with: a relocatable object of the tile
// processor's machine number, 32-bit or 64-bit, little-endian.
std::string elf32_header();
std::string elf64_header();

// Runs yaml2obj over `yaml` and returns the object bytes; a yaml2obj failure
// fails the test and gives an empty buffer.
std::vector<std::uint8_t> yaml_object(std::string_view yaml);

// Links the objects made from `yamls`, in order.
linker::ElfResult<linker::LinkedImage> link_yaml(const std::vector<std::string>& yamls,
                                                 const linker::LinkOptions& options);

}  // namespace zeq::test
