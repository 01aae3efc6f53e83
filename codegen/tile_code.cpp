// The tile code builder: one append operation per instruction form, the
// composite constant load and jump, and the address of the next word.
#include "codegen/tile_code.hpp"

#include <limits>
#include <utility>

#include "support/expected.hpp"

namespace zeq::codegen {
namespace {

// Everything below 2^20 fits the setzi immediate field directly.
constexpr std::uint32_t SETZI_LIMIT = 0x100000;
// The constant load splits a value into its upper 20 and lower 12 bits.
constexpr std::uint16_t LOW_BITS = 12;
constexpr std::uint32_t LOW_MASK = 0xFFF;
// Register that every jump loads its target into.
constexpr std::uint8_t JUMP_REGISTER = 0;

}  // namespace

KindText kind_text(CodegenErrorKind kind) {
  if (kind == CodegenErrorKind::Exchange) return {"exchange encoding failed: ", MessageRole::Inner};
  return {"invalid tile program: ", MessageRole::Own};
}

CodegenError CodegenError::from(const ExchangeError& error) { return {CodegenErrorKind::Exchange, error.display()}; }

CodegenError invalid(std::string message) { return {CodegenErrorKind::Invalid, std::move(message)}; }

namespace {

// Appends an encoded word, or turns the encoder's error into ours.
CodegenResult<void> append(std::vector<std::uint32_t>& words, Word word) {
  if (!word) return std::unexpected(CodegenError::from(word.error()));
  words.push_back(*word);
  return {};
}

}  // namespace

void TileCode::instruction(std::uint32_t word) { words.push_back(word); }

CodegenResult<void> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(words, encode_put_special_m(special, reg));
}

CodegenResult<void> TileCode::add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate) {
  return append(words, encode_add_m_immediate(destination, source, immediate));
}

CodegenResult<void> TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  return append(words, encode_brz_m_immediate(reg, target));
}

CodegenResult<void> TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  return append(words, encode_call_m_immediate(return_register, target));
}

CodegenResult<void> TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                                   std::uint16_t offset) {
  return append(words, encode_ld32_m_immediate(destination, base, delta, offset));
}

CodegenResult<void> TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
  return append(words, encode_st32_m_immediate(source, base, delta, offset));
}

CodegenResult<void> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  if (immediate < SETZI_LIMIT) return append(words, encode_setzi_m(reg, immediate));
  // Upper 20 bits, shifted into place, then the low 12 bits added as a
  // non-negative immediate: no second register is needed. The add is kept
  // even when it adds 0 so the sequence has a fixed length.
  ZEQ_TRY(append(words, encode_setzi_m(reg, immediate >> LOW_BITS)));
  ZEQ_TRY(append(words, encode_shl_m_immediate(reg, reg, LOW_BITS)));
  return append(words, encode_add_m_immediate(reg, reg, static_cast<std::int32_t>(immediate & LOW_MASK)));
}

CodegenResult<void> TileCode::jump(std::uint32_t target) {
  ZEQ_TRY(setzi(JUMP_REGISTER, target));
  return append(words, encode_br_m(JUMP_REGISTER));
}

CodegenResult<std::uint32_t> TileCode::address(std::uint32_t base) const {
  if (words.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid("generated code exceeds u32"));
  const auto count = static_cast<std::uint32_t>(words.size());
  std::uint32_t size = 0;
  if (__builtin_mul_overflow(count, std::uint32_t{4}, &size))
    return std::unexpected(invalid("generated code size overflow"));
  std::uint32_t next = 0;
  if (__builtin_add_overflow(base, size, &next)) return std::unexpected(invalid("generated code address overflow"));
  return next;
}

}  // namespace zeq::codegen
