// TileCode accumulates the instruction words of one generated tile program,
// and CodegenError is the error type of the whole code generator.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/encoder.hpp"

namespace zeq::codegen {

enum class CodegenErrorKind { Exchange, Invalid };

// "exchange encoding failed: <exchange text>", whose cause is that ExchangeError
// text, or "invalid tile program: <message>" with no cause.
KindText kind_text(CodegenErrorKind kind);

// Exchange: the wrapped ExchangeError's display text. Invalid: the message.
struct CodegenError : KindError<CodegenErrorKind> {
  static CodegenError from(const ExchangeError& error);
};

// Constructor of the Invalid variant.
CodegenError invalid(std::string message);

template <typename T>
using CodegenResult = std::expected<T, CodegenError>;

struct TileCode {
  std::vector<std::uint32_t> words;

  void instruction(std::uint32_t word);
  CodegenResult<void> put_special(std::uint8_t special, std::uint8_t reg);
  CodegenResult<void> add_immediate(std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
  CodegenResult<void> brz(std::uint8_t reg, std::uint32_t target);
  CodegenResult<void> call(std::uint32_t target, std::uint8_t return_register);
  CodegenResult<void> ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  CodegenResult<void> st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t offset);
  // Loads any 32-bit constant: one word below 0x100000, otherwise three.
  CodegenResult<void> setzi(std::uint8_t reg, std::uint32_t immediate);
  // setzi m0 <target>; br m0.
  CodegenResult<void> jump(std::uint32_t target);
  // Address of the next word once the code is placed at `base`.
  CodegenResult<std::uint32_t> address(std::uint32_t base) const;
};

}  // namespace zeq::codegen
