// The nine instruction forms of the ZEQ21 tile processor, described once: the
// encoders build words from this table and the decoder reads words back with
// it, so the two directions cannot disagree on a layout.
//
// Every form has the opcode in bits 31-24, its register operands in the 4-bit
// fields at bits 23-20, 19-16 and 15-12 (in an order fixed per form), and its
// immediate in the low bits. `br` and `put` share opcode 0x43 and differ in
// the sub-opcode nibble 15-12 (0 and 8); `shl` carries 0xA there. Bits that a
// form does not use are 0 in every word it encodes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zeq::codegen {

enum class Form : std::uint8_t { Br, Put, Setzi, Add, Shl, Brz, Call, Ld32, St32 };

inline constexpr std::size_t FORM_COUNT = 9;

enum class ImmediateKind : std::uint8_t {
  None,         // br
  Special,      // put: special-register number, 0..255
  Unsigned,     // setzi, shl, ld32, st32: 0 .. 2^width - 1
  Signed,       // add: 16-bit two's complement
  CodeAddress,  // brz, call: a multiple of 4 below CODE_ADDRESS_LIMIT, stored divided by 4
};

// Which test the encoder runs first when both could fail (only add cares).
enum class CheckOrder : std::uint8_t { RegistersFirst, ImmediateFirst };

struct FormLayout {
  Form form = Form::Br;
  std::string_view mnemonic;
  std::uint32_t base = 0;  // the opcode and any fixed sub-opcode bits
  std::uint8_t register_count = 0;
  std::array<std::uint8_t, 3> register_shift{};  // field position of each register operand
  ImmediateKind immediate = ImmediateKind::None;
  std::uint8_t immediate_width = 0;  // bits 0..width-1 hold the immediate field
  std::string_view register_error;   // operand named when a register does not fit
  std::string_view immediate_error;  // operand named when the immediate does not fit
  CheckOrder order = CheckOrder::RegistersFirst;
};

// One instruction with its operands in the order of the assembly syntax (and
// of the encoder's parameters):
//   br    r0                    put   immediate (special), r0
//   setzi r0, immediate         add   r0 (destination), r1 (source), immediate
//   shl   r0 (destination), r1 (source), immediate (count)
//   brz   r0, immediate (target address)
//   call  r0 (return register), immediate (target address)
//   ld32  r0 (destination), r1 (base), r2 (delta), immediate (word offset)
//   st32  r0 (source), r1 (base), r2 (delta), immediate (word offset)
// Operands a form does not have are 0 in decoded instructions and ignored by
// the encoder.
struct Instruction {
  Form form = Form::Br;
  std::array<std::uint8_t, 3> registers{};
  std::int32_t immediate = 0;

  friend bool operator==(const Instruction&, const Instruction&) = default;
};

// The layouts, indexed by Form.
const std::array<FormLayout, FORM_COUNT>& forms();
const FormLayout& layout(Form form);

// The bits the operands of `form` fill; every other bit equals `base`.
std::uint32_t operand_mask(const FormLayout& form);

}  // namespace zeq::codegen
