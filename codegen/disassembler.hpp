// The disassembler: instructions in the assembly syntax of kvsc, so that its
// output assembles again to the same words.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/instruction.hpp"

namespace zeq::codegen {

// One instruction, mnemonic first, e.g. "setzi m12, 0x58000", "add   m11, m11, -8",
// "brz   m15, 0x4c0f0". Special registers, setzi immediates and code addresses
// are hexadecimal; add immediates, shift counts and word offsets decimal.
std::string disassemble(const Instruction& instruction);

// The word's instruction, or ".word 0x..." when the word is not one.
std::string disassemble(std::uint32_t word);

}  // namespace zeq::codegen
