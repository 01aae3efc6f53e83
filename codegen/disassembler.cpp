// Operands come out in the order the assembler reads them; the mnemonic is
// padded so that the operands of consecutive lines line up.
#include "codegen/disassembler.hpp"

#include <fmt/format.h>

#include "codegen/decoder.hpp"

namespace zeq::codegen {

std::string disassemble(const Instruction& instruction) {
  const FormLayout& form = layout(instruction.form);
  const auto& r = instruction.registers;
  const std::int32_t value = instruction.immediate;
  const auto u = static_cast<std::uint32_t>(value);
  std::string operands;
  switch (instruction.form) {
    case Form::Br:
      operands = fmt::format("m{}", r[0]);
      break;
    case Form::Put:
      operands = fmt::format("0x{:x}, m{}", u, r[0]);
      break;
    case Form::Setzi:
    case Form::Brz:
    case Form::Call:
      operands = fmt::format("m{}, 0x{:x}", r[0], u);
      break;
    case Form::Add:
    case Form::Shl:
      operands = fmt::format("m{}, m{}, {}", r[0], r[1], value);
      break;
    case Form::Ld32:
    case Form::St32:
      operands = fmt::format("m{}, m{}, m{}, {}", r[0], r[1], r[2], value);
      break;
  }
  return fmt::format("{:<5} {}", form.mnemonic, operands);
}

std::string disassemble(std::uint32_t word) {
  if (const auto instruction = decode(word)) return disassemble(*instruction);
  return fmt::format(".word 0x{:x}", word);
}

}  // namespace zeq::codegen
