// The layout table of the nine instruction forms.
#include "codegen/instruction.hpp"

#include <bit>

#include "device/zeq21.hpp"

namespace zeq::codegen {
namespace {

// brz and call keep a code address divided by 4: as many bits as that needs.
constexpr std::uint8_t CODE_ADDRESS_WIDTH = static_cast<std::uint8_t>(std::countr_zero(zeq21::CODE_ADDRESS_LIMIT / 4));
// Counting trailing zeros gives the width only for a power of two, hence the single-bit test. The
// limit of 20 keeps the address field below the register field at bit 20.
static_assert(std::has_single_bit(zeq21::CODE_ADDRESS_LIMIT) && CODE_ADDRESS_WIDTH <= 20);

// The rows are positional, so their values must follow the member order of FormLayout. Shift
// entries beyond register_count are fillers that the loops never read.
constexpr std::array<FormLayout, FORM_COUNT> FORMS{{
    {Form::Br,
     "br",
     0x43000000,
     1,
     {20, 0, 0},
     ImmediateKind::None,
     0,
     "branch register",
     "branch register",
     CheckOrder::RegistersFirst},
    {Form::Put,
     "put",
     0x43008000,
     1,
     {20, 0, 0},
     ImmediateKind::Special,
     8,
     "put source register",
     "put special register",
     CheckOrder::RegistersFirst},
    {Form::Setzi,
     "setzi",
     0x19000000,
     1,
     {20, 0, 0},
     ImmediateKind::Unsigned,
     20,
     "setzi operand",
     "setzi operand",
     CheckOrder::RegistersFirst},
    // add and shl: the source sits in 23-20, ahead of the destination.
    {Form::Add,
     "add",
     0x22000000,
     2,
     {16, 20, 0},
     ImmediateKind::Signed,
     16,
     "add register operand",
     "add immediate operand",
     CheckOrder::ImmediateFirst},
    {Form::Shl,
     "shl",
     0x4200A000,
     2,
     {16, 20, 0},
     ImmediateKind::Unsigned,
     12,
     "shift-left operand",
     "shift-left operand",
     CheckOrder::RegistersFirst},
    {Form::Brz,
     "brz",
     0x13000000,
     1,
     {20, 0, 0},
     ImmediateKind::CodeAddress,
     CODE_ADDRESS_WIDTH,
     "brz operand",
     "brz operand",
     CheckOrder::RegistersFirst},
    {Form::Call,
     "call",
     0x18000000,
     1,
     {20, 0, 0},
     ImmediateKind::CodeAddress,
     CODE_ADDRESS_WIDTH,
     "call operand",
     "call operand",
     CheckOrder::RegistersFirst},
    // ld32 and st32: the base sits in 23-20, ahead of the data register.
    {Form::Ld32,
     "ld32",
     0x01000000,
     3,
     {16, 20, 12},
     ImmediateKind::Unsigned,
     12,
     "ld32 operand",
     "ld32 operand",
     CheckOrder::RegistersFirst},
    {Form::St32,
     "st32",
     0x4F000000,
     3,
     {16, 20, 12},
     ImmediateKind::Unsigned,
     12,
     "st32 operand",
     "st32 operand",
     CheckOrder::RegistersFirst},
}};

// layout() uses the enum value as the index, so a misplaced row would give a form another one's
// layout. A missing last row is caught too: it would be default-initialized with Form::Br, and 0
// is not 8.
constexpr bool indexed_by_form() {
  for (std::size_t i = 0; i < FORMS.size(); ++i) {
    if (static_cast<std::size_t>(FORMS[i].form) != i) return false;
  }
  return true;
}
static_assert(indexed_by_form());

}  // namespace

const std::array<FormLayout, FORM_COUNT>& forms() { return FORMS; }

// The index is not checked, so form must be one of the nine enumerators.
const FormLayout& layout(Form form) { return FORMS[static_cast<std::size_t>(form)]; }

// For shl the count gives 0xFFF and the registers 0xFF0000, so the mask is 0x00FF0FFF and the
// fixed nibble 15-12 stays outside it.
std::uint32_t operand_mask(const FormLayout& form) {
  // A width of 0 yields 1 - 1 = 0, so br needs no special case. The width must stay below 32 for
  // the shift to be defined.
  std::uint32_t mask = (std::uint32_t{1} << form.immediate_width) - 1;
  for (std::uint8_t i = 0; i < form.register_count; ++i) mask |= 0xFu << form.register_shift[i];
  return mask;
}

}  // namespace zeq::codegen
