// Decoding reads the fields a form's layout names and then encodes the result
// again: only a word that comes back unchanged is an instruction, which keeps
// the decoder exactly as strict as the encoders.
#include "codegen/decoder.hpp"

#include "codegen/encoder.hpp"

namespace zeq::codegen {
namespace {

std::int32_t immediate_value(const FormLayout& form, std::uint32_t field) {
  switch (form.immediate) {
    case ImmediateKind::None:
      return 0;
    case ImmediateKind::Signed:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(field));
    case ImmediateKind::CodeAddress:
      return static_cast<std::int32_t>(field << 2);
    case ImmediateKind::Special:
    case ImmediateKind::Unsigned:
      break;
  }
  return static_cast<std::int32_t>(field);
}

}  // namespace

std::optional<Instruction> decode(std::uint32_t word) {
  for (const FormLayout& form : forms()) {
    const std::uint32_t mask = operand_mask(form);
    if ((word & ~mask) != form.base) continue;

    Instruction instruction;
    instruction.form = form.form;
    for (std::uint8_t i = 0; i < form.register_count; ++i) {
      instruction.registers[i] = static_cast<std::uint8_t>((word >> form.register_shift[i]) & 0xF);
    }
    const std::uint32_t field = word & ((std::uint32_t{1} << form.immediate_width) - 1);
    instruction.immediate = immediate_value(form, field);

    const Word again = encode(instruction);
    if (!again || *again != word) return std::nullopt;
    return instruction;
  }
  return std::nullopt;
}

}  // namespace zeq::codegen
