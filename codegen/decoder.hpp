// The instruction decoder: a word back to its form and operands, read with the
// same form table the encoders write with.
#pragma once

#include <cstdint>
#include <optional>

#include "codegen/instruction.hpp"

namespace zeq::codegen {

// The instruction `word` encodes, or nullopt when it is not an instruction.
// Strict: a word decodes exactly when some encoder writes it, so every bit a
// form leaves unused must be 0, a brz/call target must lie below the code
// address limit, and br and put are told apart by their sub-opcode nibble.
std::optional<Instruction> decode(std::uint32_t word);

}  // namespace zeq::codegen
