// Every validating encoder runs the same two steps on its form's layout: test
// the operands (registers below 16, the immediate in its field's range), then
// OR the base word, the register fields and the immediate field together.
#include "codegen/encoder.hpp"

#include "device/zeq21.hpp"

namespace zeq::codegen {
namespace {

// Register fields are four bits wide, so 15 is the largest number that fits. Shifted by 16,
// register 16 would set bit 20 and land in the neighbouring field.
constexpr std::uint32_t REGISTER_COUNT = 16;

// The operand text must outlive the error, because ExchangeError carries a string_view.
// encode_form passes only the literals of the layout table.
std::unexpected<ExchangeError> schedule(std::string_view operand) {
  return std::unexpected(ExchangeError{ExchangeErrorKind::Schedule, operand});
}

// Takes 64 bits so that a caller's unsigned 0xFFFFFFFF stays a large positive number and fails the
// upper bound, instead of turning into -1.
bool immediate_fits(const FormLayout& form, std::int64_t value) {
  switch (form.immediate) {
    case ImmediateKind::None:
      // A form without an immediate accepts whatever is passed, and immediate_field then drops it.
      return true;
    case ImmediateKind::Special:
      return value >= 0 && value <= 0xFF;
    case ImmediateKind::Unsigned:
      return value >= 0 && value < (std::int64_t{1} << form.immediate_width);
    case ImmediateKind::Signed:
      // These bounds are fixed and do not follow immediate_width, so a signed form of another
      // width needs a change here and in immediate_field.
      return value >= -32768 && value <= 32767;
    case ImmediateKind::CodeAddress:
      return value >= 0 && value % 4 == 0 && value < zeq21::CODE_ADDRESS_LIMIT;
  }
  // Reached only when the kind is none of the enumerators; the immediate then counts as not
  // fitting.
  return false;
}

// The immediate field of a value that fits.
std::uint32_t immediate_field(const FormLayout& form, std::int64_t value) {
  switch (form.immediate) {
    case ImmediateKind::None:
      return 0;
    case ImmediateKind::Signed:
      // Narrowing to 16 bits cuts off the sign extension: -8 becomes 0xFFF8. With its upper ones
      // kept, it would overwrite the registers and the opcode.
      return static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    case ImmediateKind::CodeAddress:
      // The two bits shifted out are 0, since immediate_fits demands a multiple of 4: 0x4C224 is
      // stored as 0x13089.
      return static_cast<std::uint32_t>(value) >> 2;
    case ImmediateKind::Special:
    case ImmediateKind::Unsigned:
      break;
  }
  return static_cast<std::uint32_t>(value);
}

// Registers in operand order; the immediate wide enough for every caller's type.
Word encode_form(Form which, std::array<std::uint8_t, 3> registers, std::int64_t immediate) {
  const FormLayout& form = layout(which);
  bool registers_fit = true;
  for (std::uint8_t i = 0; i < form.register_count; ++i) {
    if (registers[i] >= REGISTER_COUNT) registers_fit = false;
  }
  const bool fits = immediate_fits(form, immediate);
  // The order only decides which operand is named when both tests fail: add with register 16 and
  // immediate 40000 reports the immediate.
  if (form.order == CheckOrder::ImmediateFirst && !fits) return schedule(form.immediate_error);
  if (!registers_fit) return schedule(form.register_error);
  if (!fits) return schedule(form.immediate_error);

  // A plain OR is enough because the tests above keep each part inside its field and the base is 0
  // there.
  std::uint32_t word = form.base | immediate_field(form, immediate);
  for (std::uint8_t i = 0; i < form.register_count; ++i) {
    word |= std::uint32_t{registers[i]} << form.register_shift[i];
  }
  return word;
}

}  // namespace

KindText kind_text(ExchangeErrorKind) { return {"exchange schedule is not encodable: ", MessageRole::Own}; }

Word encode_br_m(std::uint8_t reg) { return encode_form(Form::Br, {reg, 0, 0}, 0); }

Word encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return encode_form(Form::Setzi, {reg, 0, 0}, immediate);
}

// The special number travels as the immediate, so it comes first in the parameters but last in the
// call.
Word encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  return encode_form(Form::Put, {reg, 0, 0}, special);
}

Word encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  return encode_form(Form::Add, {destination, source, 0}, immediate);
}

Word encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  return encode_form(Form::Brz, {reg, 0, 0}, target_address);
}

Word encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) {
  return encode_form(Form::Shl, {destination, source, 0}, immediate);
}

Word encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) {
  return encode_form(Form::Call, {return_register, 0, 0}, target_address);
}

Word encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                             std::uint16_t word_offset) {
  return encode_form(Form::Ld32, {destination, base, delta}, word_offset);
}

Word encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset) {
  return encode_form(Form::St32, {source, base, delta}, word_offset);
}

// Instruction holds a signed immediate, so a negative value can arrive for an unsigned form; the
// lower bound in immediate_fits rejects it.
Word encode(const Instruction& instruction) {
  return encode_form(instruction.form, instruction.registers, instruction.immediate);
}

}  // namespace zeq::codegen
