// The symbols file that zeq-codegen writes with --symbols: the linked
// runtime's symbols in nm's format, the System.map of a package.
#pragma once

#include <span>
#include <string>

#include "linker/link.hpp"

namespace zeq::driver {

// nm's type letter of a linked symbol: T code, D data, R read-only data,
// B uninitialised data, A absolute (and externals); lower case for a local
// symbol; W for a weak definition.
char symbol_type(const linker::SymbolLine& symbol);

// The file's text, one line per symbol in the order given (the link record's:
// by address, then name); the format is described beside the code.
std::string format_symbols(std::span<const linker::SymbolLine> symbols);

}  // namespace zeq::driver
