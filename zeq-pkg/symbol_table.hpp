// The symbols of a package as `zeq-codegen --symbols` writes them (nm's
// format, driver/symbol_file.cpp describes it), read back to name the code
// that disasm lists and run traces, as objdump names it: a "<name>:" line
// before the word where a symbol starts, and "<name+0xoff>" after an address
// that lies in a symbol's extent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/instruction.hpp"
#include "package/application.hpp"
#include "support/error.hpp"
#include "support/input.hpp"

namespace zeq::pkg {

// One line of a symbols file.
struct TableSymbol {
  std::uint32_t address = 0;
  char type = 'T';   // nm's type letter
  std::string name;  // as the object spells it, escapes undone

  friend bool operator==(const TableSymbol&, const TableSymbol&) = default;
};

// A symbols file's symbols by address, and the addresses they name as
// places (those of all but absolute and undefined symbols). The names are
// held here once; what lays them over a tile (TileSymbols) refers to them.
struct SymbolTable {
  // The symbols that start at one address: symbols[first, first + count).
  struct Start {
    std::uint32_t address = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t preferred = 0;  // the one an address is named by: the first global one, else the first
  };
  // By address; at one address, those that name a place first, each group
  // in file order.
  std::vector<TableSymbol> symbols;
  std::vector<Start> starts;  // by address
};

// Parses the text of a symbols file: lines of eight hexadecimal digits, a
// space, a type letter, a space and a name, each ending with a newline (the
// last one may lack it). Names are escaped as zeq-codegen writes them, with
// support/printable.hpp's printable(), and are read back exactly: a name
// holds any bytes, yet none can end its line early or start another. A line
// that is not one (a raw control character or an escape printable() does
// not write included) fails with "line N: " and what is wrong with it.
std::expected<SymbolTable, Error> parse_symbol_table(std::string_view text);

// The bound of a symbols file. zeq-codegen writes a line per symbol of the
// linked runtime; a runtime whose code filled the tile's whole executable
// region (52,000 words) with a symbol per word, each named in 100 bytes,
// would need 6 MB. 16 MiB leaves room for more than twice that, while what
// zeq-pkg holds for the largest file it takes stays a small multiple of it.
inline constexpr InputLimit SYMBOLS_FILE_LIMIT{"symbols file", std::uint64_t{16} << 20};

// The file at `path`, at most SYMBOLS_FILE_LIMIT of it, parsed; errors say
// "read symbols PATH".
std::expected<SymbolTable, Error> read_symbol_table(const std::filesystem::path& path);

// The symbols of a table laid over one tile's memory. A symbol's extent runs
// from its address up to the next symbol's or the end of the segment that
// holds it, whichever comes first; a symbol in no segment covers only its own
// address. Absolute symbols (A, a) and undefined ones (U) name no place.
//
// It borrows the table, which must outlive it, and holds only where the
// tile's segments reach: laying a table over each of many tiles copies no
// name and costs each tile its segments, and a lookup finds an extent's end
// when it is asked for.
struct TileSymbols {
  // A segment's start and the farthest end of it and those starting before it.
  struct Reach {
    std::uint32_t address = 0;
    std::uint64_t end = 0;
  };
  const SymbolTable* table = nullptr;  // none: no symbols
  std::vector<Reach> segments;         // by address
};

TileSymbols place_symbols(const SymbolTable& table, std::span<const package::Segment> segments);

// The symbol an address is named by and how far into its extent it lies.
struct SymbolPlace {
  std::string_view name;  // the table's
  std::uint32_t offset = 0;
};

// The symbols that name `address` as their start, in file order.
std::span<const TableSymbol> symbols_at(const TileSymbols& symbols, std::uint32_t address);
std::optional<SymbolPlace> locate(const TileSymbols& symbols, std::uint32_t address);

// "<name>" at a symbol's address, "<name+0x1c>" inside its extent; the name
// escaped for a terminal (printable.hpp), as every name from a file is.
std::string format_place(const SymbolPlace& place);
// "<name>:", the line before the word where a symbol starts.
std::string format_label(std::string_view name);

// " <name+0xoff>" for an instruction whose address operand (a setzi value, a
// brz or call target) lies in a symbol's extent, else empty: what objdump
// puts after such an instruction.
std::string operand_note(const TileSymbols& symbols, const codegen::Instruction& instruction);

}  // namespace zeq::pkg
