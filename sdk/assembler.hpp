// The ZEQ21 assembler: two passes over the statements of one source file.
// Pass 1 checks every statement, defines the labels and lays out the
// sections; pass 2 encodes the instructions with the codegen encoders and
// turns every symbol operand into a relocation.
//
// Relocations. Final addresses exist only after linking, so every symbol
// operand becomes a RELA relocation, never an assembled-in value:
//   setzi immediate      Field20 (type 3, 20-bit field)
//   brz / call target    WordField19 (type 8, 19-bit word field, address / 4)
//   .word                Absolute32 (type 4, 32-bit absolute)
// A reference to a global or undefined symbol names that symbol; a reference
// to a local label names the section symbol of the label's section, with the
// label's offset folded into the addend. The instruction field itself is left 0.
//
// Symbols. Labels are local unless declared `.globl`/`.global`. Labels that
// begin with ".L" are assembler temporaries and are left out of the symbol
// table (unless made global). A referenced name that is never defined becomes
// an undefined global symbol for the linker to resolve.
//
// Sections. `.text` (alloc+exec), `.data` (alloc+write) and `.bss`
// (alloc+write, no contents) are predefined; `.section NAME[, "FLAGS"[, @TYPE]]`
// opens any other (flags a, w, x; type @progbits or @nobits). Statements
// before the first section directive go to `.text`. Every section starts
// with alignment 4; `.align N` pads with zero bytes and raises it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/zeq21.hpp"
#include "sdk/error.hpp"

namespace zeq::sdk {

// ELF section flag bits, as written to the object.
inline constexpr std::uint32_t SECTION_WRITE = 0x1;
inline constexpr std::uint32_t SECTION_ALLOC = 0x2;
inline constexpr std::uint32_t SECTION_EXEC = 0x4;

// Largest section the assembler builds; tile memory is far smaller.
inline constexpr std::uint32_t SECTION_SIZE_LIMIT = 0x1000000;
inline constexpr std::uint32_t ALIGNMENT_LIMIT = 0x10000;

enum class SectionType { Progbits, Nobits };
enum class Binding { Local, Global };
enum class SymbolType { NoType, Function, Object };
enum class RelocationTarget { Symbol, Section };

struct Relocation {
  std::uint32_t offset = 0;  // from the start of the section
  zeq21::RelocationType type = zeq21::RelocationType::None;
  RelocationTarget target = RelocationTarget::Symbol;
  std::size_t index = 0;  // into Assembly::symbols or Assembly::sections
  std::int32_t addend = 0;

  friend bool operator==(const Relocation&, const Relocation&) = default;
};

struct Section {
  std::string name;
  SectionType type = SectionType::Progbits;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 4;
  std::uint32_t size = 0;
  std::vector<std::uint8_t> bytes;  // size bytes for Progbits, empty for Nobits
  std::vector<Relocation> relocations;
};

struct Symbol {
  std::string name;
  Binding binding = Binding::Local;
  SymbolType type = SymbolType::NoType;
  std::optional<std::size_t> section;  // none: undefined here
  std::uint32_t value = 0;             // offset in its section
  bool in_symbol_table = true;         // false for ".L" temporaries
};

// An assembled source: the sections in order of first use and the symbols in
// order of first appearance.
struct Assembly {
  std::string source_name;  // as given; used for messages and the file symbol
  std::vector<Section> sections;
  std::vector<Symbol> symbols;
};

// Assembles `text`. Errors are Source errors "<source_name>:<line>: <message>".
SdkResult<Assembly> assemble(std::string_view source_name, std::string_view text);

}  // namespace zeq::sdk
