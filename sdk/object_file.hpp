// Writes an Assembly as an ELF32 little-endian relocatable object for the
// tile processor (machine zeq21::ELF_MACHINE), through libelf.
//
// Section header table: the null section, the assembled sections in order of
// first use, one `.rela<name>` per section that has relocations (sh_link =
// .symtab, sh_info = the section it patches), then .symtab, .strtab and
// .shstrtab. Symbol table: the null symbol, a file symbol, one section symbol
// per assembled section, the local symbols, then the global ones (defined and
// undefined) in order of first appearance; .symtab's sh_info is the index of
// the first global.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/assembler.hpp"
#include "sdk/error.hpp"

namespace zeq::sdk {

SdkResult<std::vector<std::uint8_t>> write_object(const Assembly& assembly);

}  // namespace zeq::sdk
