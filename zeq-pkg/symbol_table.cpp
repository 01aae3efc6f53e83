// Reading a symbols file and finding the symbol an address belongs to.
#include "zeq-pkg/symbol_table.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "support/input.hpp"
#include "support/printable.hpp"

namespace zeq::pkg {
namespace {

// Parsing checks and unescapes each line, then sorts the symbols by address and builds an index
// with one start for each address that names a place. Laying the table over a tile adds its
// segments, sorted and with running farthest ends, and keeps a pointer to the table. A lookup
// searches the starts for the last one at or before the address; naming an address also works out
// where that start's extent ends. The spans and names returned point into the table, so its
// vectors must not change while a tile or a result is in use.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What is wrong with one line, or nothing.
std::optional<std::string_view> line_problem(std::string_view line) {
  // The length test comes first, so the scan and line[8] stay inside a short or empty line.
  if (line.size() < 9 || !std::all_of(line.begin(), line.begin() + 8, is_hex_digit) || line[8] != ' ')
    return "expected the address as eight hexadecimal digits and a space, as nm prints it";
  if (line.size() < 11 || !is_letter(line[9]) || line[10] != ' ')
    return "expected a type letter and a space after the address";
  if (line.size() == 11) return "the symbol has no name";
  return std::nullopt;
}

bool names_a_place(char type) { return type != 'A' && type != 'a' && type != 'U'; }

// Also true of 'A' and 'U', which index_starts skips before it asks.
bool is_global(char type) { return type >= 'A' && type <= 'Z'; }

// Symbols that name a place come first at their address, so that those of
// one start lie together; then the starts, by address.
void index_starts(SymbolTable& table) {
  // Start holds only a first index and a count, so its symbols must be adjacent. With "A size"
  // before "t loop" at 0x1008, loop is moved ahead and size stays outside the count.
  std::stable_sort(table.symbols.begin(), table.symbols.end(), [](const TableSymbol& a, const TableSymbol& b) {
    if (a.address != b.address) return a.address < b.address;
    return names_a_place(a.type) && !names_a_place(b.type);
  });
  bool global = false;  // the start being filled has a global name
  for (std::size_t i = 0; i < table.symbols.size(); ++i) {
    const TableSymbol& symbol = table.symbols[i];
    if (!names_a_place(symbol.type)) continue;
    const auto index = static_cast<std::uint32_t>(i);  // parse_symbol_table keeps the count below 2^32
    if (table.starts.empty() || table.starts.back().address != symbol.address) {
      table.starts.push_back({symbol.address, index, 0, index});
      global = false;
    }
    SymbolTable::Start& start = table.starts.back();
    // For "t loop" then "T also" at one address, preferred moves from loop to also; a later global
    // name leaves it there.
    if (is_global(symbol.type) && !global) {
      start.preferred = index;
      global = true;
    }
    ++start.count;
  }
}

}  // namespace

std::expected<SymbolTable, Error> parse_symbol_table(std::string_view text) {
  SymbolTable table;
  table.symbols.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Without a final newline, find gives npos and min cuts it to the text's end. A final newline
    // leaves `at` at the end, so no empty last line is parsed.
    const std::size_t newline = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, newline - at);
    at = newline + 1;
    ++number;
    if (const auto problem = line_problem(line))
      return std::unexpected(make_error(fmt::format("line {}: {}", number, *problem)));
    auto name = unescape_printable(line.substr(11));
    if (!name)
      return std::unexpected(make_error(
          fmt::format("line {}: the name holds a byte or an escape that zeq-codegen does not write", number)));
    // Tested before the push, so each index and count fits in 32 bits.
    if (table.symbols.size() == UINT32_MAX)
      return std::unexpected(make_error(fmt::format("line {}: more than {} symbols", number, UINT32_MAX)));
    std::uint32_t address = 0;
    std::from_chars(line.data(), line.data() + 8, address, 16);  // eight digits, checked above
    table.symbols.push_back({address, line[9], std::move(*name)});
  }
  index_starts(table);
  return table;
}

std::expected<SymbolTable, Error> read_symbol_table(const std::filesystem::path& path) {
  const std::string context = "read symbols " + path.string();
  const auto bytes = read_input(path, SYMBOLS_FILE_LIMIT);
  if (!bytes) return std::unexpected(with_context(context, make_error(bytes.error().message())));
  auto table = parse_symbol_table(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!table) return std::unexpected(with_context(context, std::move(table.error())));
  return table;
}

TileSymbols place_symbols(const SymbolTable& table, std::span<const package::Segment> segments) {
  TileSymbols placed{&table, {}};
  // Lookups stop when they find no start, so the segments are not needed.
  if (table.starts.empty()) return placed;
  placed.segments.reserve(segments.size());
  // The end is 64 bits wide: a segment at 0xfffff000 of 0x1000 bytes ends at 0x100000000, which
  // would wrap to 0 in 32 bits.
  for (const package::Segment& segment : segments)
    placed.segments.push_back({segment.address, std::uint64_t{segment.address} + segment.memory_size});
  std::sort(placed.segments.begin(), placed.segments.end(),
            [](const TileSymbols::Reach& a, const TileSymbols::Reach& b) { return a.address < b.address; });
  // Each end becomes the farthest so far, so a lookup need only read the last segment starting at
  // or before an address. With [0x1000, 0x1010) and [0x1004, 0x1008), the second end becomes
  // 0x1010, which a symbol at 0x1008 needs.
  for (std::size_t i = 1; i < placed.segments.size(); ++i)
    placed.segments[i].end = std::max(placed.segments[i].end, placed.segments[i - 1].end);
  return placed;
}

namespace {

// The start at or last before `address`, if any.
const SymbolTable::Start* start_from(const TileSymbols& symbols, std::uint32_t address) {
  if (!symbols.table) return nullptr;
  const auto& starts = symbols.table->starts;
  const auto after =
      std::upper_bound(starts.begin(), starts.end(), address,
                       [](std::uint32_t a, const SymbolTable::Start& start) { return a < start.address; });
  if (after == starts.begin()) return nullptr;
  return &*std::prev(after);
}

// Where the extent of `start` ends. Of the segments starting at or before its
// address, the one reaching farthest holds it if any does, and no other one
// reaches farther.
std::uint64_t extent_end(const TileSymbols& symbols, const SymbolTable::Start& start) {
  // At least the start's own address is covered, even when the segments before it end short of it;
  // 64 bits keep 0xffffffff + 1 from wrapping.
  std::uint64_t end = std::uint64_t{start.address} + 1;
  const auto after =
      std::upper_bound(symbols.segments.begin(), symbols.segments.end(), start.address,
                       [](std::uint32_t a, const TileSymbols::Reach& reach) { return a < reach.address; });
  if (after != symbols.segments.begin()) end = std::max(end, std::prev(after)->end);
  const auto& starts = symbols.table->starts;
  // `start` must be an element of the table's starts, not a copy, since its neighbour is reached
  // by pointer. Starts have distinct, rising addresses, so this cut never empties the extent.
  if (&start != &starts.back()) end = std::min<std::uint64_t>(end, (&start + 1)->address);
  return end;
}

}  // namespace

std::span<const TableSymbol> symbols_at(const TileSymbols& symbols, std::uint32_t address) {
  const SymbolTable::Start* start = start_from(symbols, address);
  if (!start || start->address != address) return {};
  return std::span(symbols.table->symbols).subspan(start->first, start->count);
}

std::optional<SymbolPlace> locate(const TileSymbols& symbols, std::uint32_t address) {
  const SymbolTable::Start* start = start_from(symbols, address);
  // An address past the nearest start's extent gets no name; earlier starts are not tried. The
  // subtraction below cannot wrap, as the start is never after the address.
  if (!start || address >= extent_end(symbols, *start)) return std::nullopt;
  return SymbolPlace{symbols.table->symbols[start->preferred].name, address - start->address};
}

std::string format_place(const SymbolPlace& place) {
  if (place.offset == 0) return fmt::format("<{}>", printable(place.name));
  return fmt::format("<{}+0x{:x}>", printable(place.name), place.offset);
}

std::string format_label(std::string_view name) { return fmt::format("<{}>:", printable(name)); }

std::string operand_note(const TileSymbols& symbols, const codegen::Instruction& instruction) {
  const codegen::FormLayout& form = codegen::layout(instruction.form);
  // Setzi passes whatever its immediate kind; other forms need a code address, so an add of 0x1000
  // gets no note even where a symbol starts there.
  if (form.form != codegen::Form::Setzi && form.immediate != codegen::ImmediateKind::CodeAddress) return {};
  const auto place = locate(symbols, static_cast<std::uint32_t>(instruction.immediate));
  if (!place) return {};
  return " " + format_place(*place);
}

}  // namespace zeq::pkg
