// Instruction word encoders of the ZEQ21 tile processor, built on the form
// table of instruction.hpp. Each validating encoder checks its operands
// against the field widths and either returns the word or names the operand
// that does not fit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codegen/instruction.hpp"
#include "support/subsystem_error.hpp"

namespace zeq::codegen {

// Error of the encoders. One variant: an operand that cannot be encoded.
enum class ExchangeErrorKind { Schedule };

// "exchange schedule is not encodable: <operand>"; no causes.
KindText kind_text(ExchangeErrorKind kind);

// The message is a static text naming the operand, so an error costs no allocation.
struct ExchangeError : KindError<ExchangeErrorKind, std::string_view> {};

using Word = std::expected<std::uint32_t, ExchangeError>;

Word encode_br_m(std::uint8_t reg);
Word encode_setzi_m(std::uint8_t reg, std::uint32_t immediate);
Word encode_put_special_m(std::uint8_t special, std::uint8_t reg);
Word encode_add_m_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
Word encode_brz_m_immediate(std::uint8_t reg, std::uint32_t target_address);
Word encode_shl_m_immediate(std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
Word encode_call_m_immediate(std::uint8_t return_register, std::uint32_t target_address);
Word encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                             std::uint16_t word_offset);
Word encode_st32_m_immediate(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);

// Any form: the same tests and words as the form's own encoder above.
Word encode(const Instruction& instruction);

}  // namespace zeq::codegen
