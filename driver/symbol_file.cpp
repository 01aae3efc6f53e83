// The symbols file, the format nm prints for a 32-bit object and that tools
// reading a System.map take: one line per symbol, sorted by address, then by
// name,
//
//   0004c018 T zeq_stack_static_start
//   0004c0f0 d context
//
// that is the address as eight lower-case hexadecimal digits, a space, the
// type letter (symbol_type), a space, and the name to the end of the line,
// escaped as printable() escapes it (support/printable.hpp): a backslash is
// "\\", a NUL, tab, newline and carriage return are "\0", "\t", "\n" and
// "\r", every other control byte, each byte of a C1 control and each byte
// that is not valid UTF-8 is "\xNN"; anything else, spaces included, is as
// the object spells it. So a name holds no line break and no terminal escape,
// cannot forge a line, and reads back exactly by undoing those escapes.
// Every line ends with a newline; a link without symbols makes an empty
// file. zeq-pkg reads it back (zeq-pkg/symbol_table).
#include "driver/symbol_file.hpp"

#include <cctype>

#include <fmt/format.h>

#include "linker/object.hpp"
#include "support/printable.hpp"

namespace zeq::driver {

namespace {

constexpr std::uint64_t FLAG_WRITE = 0x1;

char upper_type(const linker::SymbolLine& symbol) {
  if (symbol.binding == linker::BINDING_WEAK) return 'W';
  if (!symbol.section) return 'A';
  if (symbol.section->flags & linker::FLAG_EXECINSTR) return 'T';
  if (symbol.section->type == linker::SECTION_NOBITS) return 'B';
  if (!(symbol.section->flags & FLAG_WRITE)) return 'R';
  return 'D';
}

}  // namespace

char symbol_type(const linker::SymbolLine& symbol) {
  const char type = upper_type(symbol);
  return symbol.binding == linker::BINDING_LOCAL ? static_cast<char>(std::tolower(type)) : type;
}

std::string format_symbols(std::span<const linker::SymbolLine> symbols) {
  std::string text;
  for (const linker::SymbolLine& symbol : symbols)
    fmt::format_to(std::back_inserter(text), "{:08x} {} {}\n", symbol.address, symbol_type(symbol),
                   printable(symbol.name));
  return text;
}

}  // namespace zeq::driver
