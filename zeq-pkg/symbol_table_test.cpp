// The symbols file reader: the lines it takes and the line it names when it
// refuses one; extents over a tile's segments; the names and notes it gives.
#include "zeq-pkg/symbol_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/printable.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::pkg {
namespace {

// Tests the symbols file reader first, on text and on files in a scratch directory, then the
// lookups and notes built on a parsed table. Most tests run a local array of cases through one
// function and use SCOPED_TRACE to show which case failed. The address and operand tests share
// sample(), which goes through the real parser and place_symbols, so a parsing failure shows up
// there as well. Errors are compared as whole reports, so wording, line number and layout all
// count.
TEST(SymbolTable, ReadsNmLinesByAddress) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<TableSymbol> symbols;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line", "0004c018 T start\n", {{0x4c018, 'T', "start"}}},
      {"no final newline", "0004c018 T start", {{0x4c018, 'T', "start"}}},
      {"upper-case digits, a name with spaces", "0004C01C t a b\n", {{0x4c01c, 't', "a b"}}},
      {"sorted by address, file order kept at one address",
       "0004c0f0 d context\n0004c018 t local\n0004c018 T start\nffffffff A top\n",
       {{0x4c018, 't', "local"}, {0x4c018, 'T', "start"}, {0x4c0f0, 'd', "context"}, {0xffffffff, 'A', "top"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_symbol_table(c.text);
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(table->symbols, c.symbols);
  }
}

TEST(SymbolTable, NamesTheLineThatIsNotOne) {
  const std::string address = "expected the address as eight hexadecimal digits and a space, as nm prints it";
  const std::string type = "expected a type letter and a space after the address";
  const std::string escape = "the name holds a byte or an escape that zeq-codegen does not write";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"seven digits", "0004c01 T start\n", "line 1: " + address},
      {"sixteen digits", "000000000004c018 T start\n", "line 1: " + address},
      {"not hexadecimal", "0004c018 T start\n0004g018 T next\n", "line 2: " + address},
      {"an undefined symbol's blank address", "         U printf\n", "line 1: " + address},
      {"a tab for a space", "0004c018\tT start\n", "line 1: " + address},
      {"no type", "0004c018 \n", "line 1: " + type},
      {"a type that is not a letter", "0004c018 ? start\n", "line 1: " + type},
      {"two letters", "0004c018 TT start\n", "line 1: " + type},
      {"no name", "0004c018 T \n", "line 1: the symbol has no name"},
      {"an empty line in between", "0004c018 T start\n\n0004c01c T next\n", "line 2: " + address},
      {"a map line", "0004c018 T start\n  0x0004c018 zeq_stack_static_start\n", "line 2: " + address},
      {"a raw escape character", "0004c018 T start\n0004c01c T a\x1b[2Jb\n", "line 2: " + escape},
      {"a carriage return before the newline", "0004c018 T start\r\n", "line 1: " + escape},
      {"a raw tab", "0004c018 T a\tb\n", "line 1: " + escape},
      {"invalid UTF-8",
       "0004c018 T a\xff"
       "b\n",
       "line 1: " + escape},
      {"an escape printable() does not write", "0004c018 T a\\qb\n", "line 1: " + escape},
      {"a printable byte escaped", "0004c018 T \\x41\n", "line 1: " + escape},
      {"a lone backslash", "0004c018 T a\\\n", "line 1: " + escape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = parse_symbol_table(c.text);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(format_report(table.error()), "Error: " + c.message + "\n");
  }
}

TEST(SymbolTable, ReadsAFileAndNamesItInErrors) {
  test::ScratchDir scratch;
  test::write_file(scratch / "good.sym", "0004c018 T start\n");
  test::write_file(scratch / "bad.sym", "0004c018 T start\nstart\n");
  auto good = read_symbol_table(scratch / "good.sym");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->symbols, (std::vector<TableSymbol>{{0x4c018, 'T', "start"}}));
  auto bad = read_symbol_table(scratch / "bad.sym");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(format_report(bad.error()), "Error: read symbols " + (scratch / "bad.sym").string() +
                                            "\n\nCaused by:\n    line 2: expected the address as eight hexadecimal "
                                            "digits and a space, as nm prints it\n");
  // This file is never written, so the cause is the system's message from read_file, without a
  // line number.
  auto missing = read_symbol_table(scratch / "missing.sym");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(format_report(missing.error()), "Error: read symbols " + (scratch / "missing.sym").string() +
                                                "\n\nCaused by:\n    No such file or directory\n");
}

// A file at the bound is read; one byte more, a sparse file that claims more
// or an endless device is refused with the reader's message, having read no
// more than the bound and one byte.
TEST(SymbolTable, ReadsAFileUnderItsBound) {
  test::ScratchDir scratch;
  const std::uint64_t bound = SYMBOLS_FILE_LIMIT.bytes;
  const std::string at_bound = "0004c018 T " + std::string(bound - 12, 'n') + "\n";
  test::write_file(scratch / "at.sym", at_bound);
  auto read = read_symbol_table(scratch / "at.sym");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->symbols.size(), 1u);
  EXPECT_EQ(read->symbols[0].name.size(), bound - 12);

  test::write_file(scratch / "past.sym", at_bound + "0004c01c T x\n");
  test::write_file(scratch / "sparse.sym", "");
  std::filesystem::resize_file(scratch / "sparse.sym", bound * 4);
  for (const std::filesystem::path& path :
       {scratch / "past.sym", scratch / "sparse.sym", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    auto refused = read_symbol_table(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(format_report(refused.error()), "Error: read symbols " + path.string() +
                                                  "\n\nCaused by:\n    symbols file " + path.string() +
                                                  " holds more than 16777216 bytes\n");
  }
}

package::Segment segment(std::uint32_t address, std::uint32_t size) { return {address, size, {}, 5}; }

// Two segments: [0x1000, 0x1010) with start, a local and a global name at
// 0x1008, and [0x2000, 0x2008) with data; an absolute symbol and one outside
// every segment.
// The table is kept for the test's run: the placed symbols refer to it.
TileSymbols sample() {
  static const SymbolTable table =
      parse_symbol_table(
          "00001000 T start\n00001008 t loop\n00001008 T also\n00002000 d data\n00001004 A size\n00003000 T away\n")
          .value();
  const package::Segment segments[] = {segment(0x1000, 0x10), segment(0x2000, 0x8)};
  return place_symbols(table, segments);
}

std::vector<std::string> names_at(const TileSymbols& symbols, std::uint32_t address) {
  std::vector<std::string> names;
  for (const TableSymbol& symbol : symbols_at(symbols, address)) names.push_back(symbol.name);
  return names;
}

TEST(SymbolTable, AddressesNamedWithinExtents) {
  const TileSymbols symbols = sample();
  struct Case {
    std::uint32_t address;
    std::string place;  // empty: none
  };
  const Case cases[] = {
      {0x0fff, ""},             // before every symbol
      {0x1000, "<start>"},      // a symbol's address
      {0x1004, "<start+0x4>"},  // inside its extent; the absolute symbol names no place
      {0x1008, "<also>"},       // the global name of two
      {0x100f, "<also+0x7>"},   // up to the segment's end
      {0x1010, ""},             // past it
      {0x2007, "<data+0x7>"},   // a local one alone
      {0x2008, ""},
      {0x3000, "<away>"},  // in no segment: its address only
      {0x3001, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto place = locate(symbols, c.address);
    EXPECT_EQ(place ? format_place(*place) : "", c.place);
  }
  EXPECT_EQ(names_at(symbols, 0x1008), (std::vector<std::string>{"loop", "also"}));
  EXPECT_TRUE(symbols_at(symbols, 0x1004).empty());
  EXPECT_TRUE(symbols_at(symbols, 0x1001).empty());
}

// Segments in any order, one inside another: a symbol's extent still ends
// where the farthest segment holding it ends. Symbols that name no place at
// a start's address are not among its names.
TEST(SymbolTable, ExtentsOverSegmentsInAnyOrder) {
  const auto table = parse_symbol_table("00001008 A size\n00001008 t loop\n00001000 T start\n00001010 U ext\n");
  ASSERT_TRUE(table.has_value()) << table.error();
  const package::Segment segments[] = {segment(0x2000, 0x8), segment(0x1004, 0x4), segment(0x1000, 0x10)};
  const TileSymbols symbols = place_symbols(*table, segments);
  EXPECT_EQ(names_at(symbols, 0x1008), (std::vector<std::string>{"loop"}));
  struct Case {
    std::uint32_t address;
    std::string place;
  };
  const Case cases[] = {{0x1004, "<start+0x4>"}, {0x100f, "<loop+0x7>"}, {0x1010, ""}, {0x2000, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto place = locate(symbols, c.address);
    EXPECT_EQ(place ? format_place(*place) : "", c.place);
  }
}

// Laying a table over a tile copies no name: the names a tile's symbols give
// are the table's own, however many tiles it is laid over.
TEST(SymbolTable, TilesShareTheTablesNames) {
  const auto table = parse_symbol_table("00001000 T start\n00001008 T " + std::string(1000, 'n') + "\n");
  ASSERT_TRUE(table.has_value()) << table.error();
  for (std::uint32_t size : {0x10u, 0x8u}) {
    const package::Segment segments[] = {segment(0x1000, size)};
    const TileSymbols symbols = place_symbols(*table, segments);
    const auto place = locate(symbols, 0x1004);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->name.data(), table->symbols[0].name.data());
    ASSERT_EQ(symbols_at(symbols, 0x1008).size(), 1u);
    EXPECT_EQ(symbols_at(symbols, 0x1008).data(), &table->symbols[1]);
  }
}

TEST(SymbolTable, NotesAfterAddressOperandsOnly) {
  const TileSymbols symbols = sample();
  using codegen::Form;
  struct Case {
    codegen::Instruction instruction;
    std::string note;
  };
  // The last three carry 0x1000, the address of start, and still get no note, which shows that the
  // form decides and not the value. Setzi with 0x0 is looked up but lies before the first extent;
  // 0x100c is 4 past 0x1008.
  const Case cases[] = {
      {{Form::Setzi, {0, 0, 0}, 0x1000}, " <start>"},
      {{Form::Setzi, {0, 0, 0}, 0x0}, ""},
      {{Form::Brz, {15, 0, 0}, 0x100c}, " <also+0x4>"},
      {{Form::Call, {14, 0, 0}, 0x2000}, " <data>"},
      {{Form::Add, {1, 1, 0}, 0x1000}, ""},
      {{Form::Ld32, {1, 2, 3}, 0x1000}, ""},
      {{Form::Put, {0, 0, 0}, 0x1000}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.instruction.form));
    EXPECT_EQ(operand_note(symbols, c.instruction), c.note);
  }
}

// Names come back as the object spells them, whatever bytes they hold, and
// are escaped again when shown: a name that carries a newline and a line of
// its own stays one symbol, shown on one line.
TEST(SymbolTable, ReadsNamesBackAsZeqCodegenEscapesThem) {
  const std::string forged = "evil\n0004c018 T injected\x1b";
  const std::string names[] = {"a\x1b[2Jb", "back\\slash", std::string("nul\0", 4), "caf\xc3\xa9 \xc2\x9b\xff", forged};
  std::string text;
  for (const std::string& name : names) text += "0004c018 T " + printable(name) + "\n";
  auto table = parse_symbol_table(text);
  ASSERT_TRUE(table.has_value()) << table.error();
  ASSERT_EQ(table->symbols.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(table->symbols[i].name, names[i]);
  EXPECT_EQ(format_label(table->symbols[0].name), "<a\\x1b[2Jb>:");
  EXPECT_EQ(format_label(table->symbols[1].name), "<back\\\\slash>:");
  EXPECT_EQ(format_label(table->symbols[4].name), "<evil\\n0004c018 T injected\\x1b>:");
}

TEST(SymbolTable, NamesFromTheFileAreEscaped) {
  EXPECT_EQ(format_label("start"), "<start>:");
  // The hexadecimal escape in the literal ends at the bracket, so the name holds the byte 0x1b,
  // which must come out as the four visible characters \x1b.
  EXPECT_EQ(format_label("a\x1b[2Jb"), "<a\\x1b[2Jb>:");
  EXPECT_EQ(format_place(SymbolPlace{"x\ry", 0x10}), "<x\\ry+0x10>");
}

}  // namespace
}  // namespace zeq::pkg
