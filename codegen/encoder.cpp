// Field layout shared by all forms: bits 31-24 opcode, 23-20 first register,
// 19-16 second register, 15-12 third register or sub-opcode, low bits the
// immediate. Code addresses in brz and call are stored divided by 4.
#include "codegen/encoder.hpp"

#include <fmt/format.h>

#include "device/zeq21.hpp"

namespace zeq::codegen {
namespace {

constexpr std::uint32_t REGISTER_COUNT = 16;

std::unexpected<ExchangeError> schedule(std::string_view operand) {
  return std::unexpected(ExchangeError{ExchangeErrorKind::Schedule, operand});
}

bool bad_register(std::uint8_t r) { return r >= REGISTER_COUNT; }

bool bad_code_address(std::uint32_t target) {
  return target % 4 != 0 || target >= zeq21::CODE_ADDRESS_LIMIT;
}

std::uint32_t field(std::uint32_t value, unsigned shift) { return value << shift; }

}  // namespace

std::string ExchangeError::display() const {
  return fmt::format("exchange schedule is not encodable: {}", operand);
}

std::uint32_t br_m(std::uint8_t reg) { return 0x43000000u | field(reg, 20); }

std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return 0x19000000u | field(reg, 20) | immediate;
}

Word encode_br_m(std::uint8_t reg) {
  if (bad_register(reg)) return schedule("branch register");
  return br_m(reg);
}

Word encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (bad_register(reg) || immediate >= 0x100000) return schedule("setzi operand");
  return setzi_m(reg, immediate);
}

Word encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (bad_register(reg)) return schedule("put source register");
  return 0x43008000u | field(reg, 20) | special;
}

Word encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  if (immediate < -32768 || immediate > 32767) return schedule("add immediate operand");
  if (bad_register(destination) || bad_register(source)) return schedule("add register operand");
  const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(immediate));
  return 0x22000000u | field(source, 20) | field(destination, 16) | bits;
}

Word encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address) {
  if (bad_register(reg) || bad_code_address(target_address)) return schedule("brz operand");
  return 0x13000000u | field(reg, 20) | (target_address >> 2);
}

Word encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate) {
  if (bad_register(destination) || bad_register(source) || immediate >= 0x1000)
    return schedule("shift-left operand");
  return 0x4200A000u | field(source, 20) | field(destination, 16) | immediate;
}

Word encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address) {
  if (bad_register(return_register) || bad_code_address(target_address))
    return schedule("call operand");
  return 0x18000000u | field(return_register, 20) | (target_address >> 2);
}

Word encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                             std::uint16_t word_offset) {
  if (bad_register(destination) || bad_register(base) || bad_register(delta) ||
      word_offset >= 0x1000)
    return schedule("ld32 operand");
  return 0x01000000u | field(base, 20) | field(destination, 16) | field(delta, 12) | word_offset;
}

Word encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                             std::uint16_t word_offset) {
  if (bad_register(source) || bad_register(base) || bad_register(delta) || word_offset >= 0x1000)
    return schedule("st32 operand");
  return 0x4F000000u | field(base, 20) | field(source, 16) | field(delta, 12) | word_offset;
}

}  // namespace zeq::codegen
