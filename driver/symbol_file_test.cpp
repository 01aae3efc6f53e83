// The symbols file: nm's type letter of every kind of linked symbol, and the
// file's text pinned byte for byte.
#include "driver/symbol_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linker/object.hpp"

namespace zeq::driver {
namespace {

using linker::SymbolLine;
using SymbolSection = linker::SymbolLine::Section;

// Hand-built symbol records go through symbol_type and format_symbols, so no object has to be
// linked. The constants supply the bindings and sections, and each section reaches a different
// branch of the letter choice. The first test checks single letters, the second the whole text.
constexpr std::uint8_t LOCAL = linker::BINDING_LOCAL, GLOBAL = linker::BINDING_GLOBAL, WEAK = linker::BINDING_WEAK;
constexpr SymbolSection CODE{linker::SECTION_PROGBITS, linker::FLAG_ALLOC | linker::FLAG_EXECINSTR};
// 0x1 is the write flag, which symbol_file.cpp keeps to itself as FLAG_WRITE; without it this
// section would get R instead of D.
constexpr SymbolSection DATA{linker::SECTION_PROGBITS, linker::FLAG_ALLOC | 0x1};
constexpr SymbolSection READ_ONLY{linker::SECTION_PROGBITS, linker::FLAG_ALLOC};
constexpr SymbolSection ZEROED{linker::SECTION_NOBITS, linker::FLAG_ALLOC | 0x1};

TEST(SymbolFile, TypeLettersAsNmGivesThem) {
  struct Case {
    const char* name;
    SymbolLine symbol;
    char type;
  };
  const Case cases[] = {
      {"global code", {"f", 0, GLOBAL, CODE}, 'T'},
      {"local code", {"f", 0, LOCAL, CODE}, 't'},
      {"global data", {"f", 0, GLOBAL, DATA}, 'D'},
      {"local data", {"f", 0, LOCAL, DATA}, 'd'},
      {"read-only data", {"f", 0, GLOBAL, READ_ONLY}, 'R'},
      {"local read-only data", {"f", 0, LOCAL, READ_ONLY}, 'r'},
      {"uninitialised data", {"f", 0, GLOBAL, ZEROED}, 'B'},
      {"local uninitialised data", {"f", 0, LOCAL, ZEROED}, 'b'},
      {"executable and uninitialised", {"f", 0, GLOBAL, SymbolSection{linker::SECTION_NOBITS, CODE.flags}}, 'T'},
      {"absolute or external", {"f", 0, GLOBAL, std::nullopt}, 'A'},
      {"weak code", {"f", 0, WEAK, CODE}, 'W'},
      {"weak data", {"f", 0, WEAK, DATA}, 'W'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(symbol_type(c.symbol), c.type);
  }
}

TEST(SymbolFile, TextIsOneNmLinePerSymbolInTheOrderGiven) {
  const std::vector<SymbolLine> symbols = {
      {"limit", 0x77, GLOBAL, std::nullopt}, {"zeq_stack_static_start", 0x4c018, GLOBAL, CODE},
      {"loop", 0x4c01c, LOCAL, CODE},        {"context", 0x4c0f0, LOCAL, DATA},
      {"top", 0xffffffff, GLOBAL, ZEROED},
  };
  EXPECT_EQ(format_symbols(symbols),
            "00000077 A limit\n"
            "0004c018 T zeq_stack_static_start\n"
            "0004c01c t loop\n"
            "0004c0f0 d context\n"
            "ffffffff B top\n");
  EXPECT_EQ(format_symbols({}), "");
}

// A name is escaped as printable() escapes it, so that no name forges a line
// or reaches a terminal raw.
TEST(SymbolFile, NamesAreEscaped) {
  const std::vector<SymbolLine> symbols = {
      {"evil\n0004c018 T injected\x1b", 0x4c018, GLOBAL, CODE},
      {"back\\slash\ttab\r", 0x4c01c, LOCAL, CODE},
      {std::string("nul\0c1\xc2\x85"
                   "bad\xff",
                   12),
       0x4c020, GLOBAL, DATA},
      {"sp ace \xc3\xa9", 0x4c024, GLOBAL, DATA},
  };
  EXPECT_EQ(format_symbols(symbols),
            "0004c018 T evil\\n0004c018 T injected\\x1b\n"
            "0004c01c t back\\\\slash\\ttab\\r\n"
            "0004c020 D nul\\0c1\\xc2\\x85bad\\xff\n"
            "0004c024 D sp ace \xc3\xa9\n");
}

}  // namespace
}  // namespace zeq::driver
