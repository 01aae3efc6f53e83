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

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What is wrong with one line, or nothing.
std::optional<std::string_view> line_problem(std::string_view line) {
  if (line.size() < 9 || !std::all_of(line.begin(), line.begin() + 8, is_hex_digit) || line[8] != ' ')
    return "expected the address as eight hexadecimal digits and a space, as nm prints it";
  if (line.size() < 11 || !is_letter(line[9]) || line[10] != ' ')
    return "expected a type letter and a space after the address";
  if (line.size() == 11) return "the symbol has no name";
  return std::nullopt;
}

bool names_a_place(char type) { return type != 'A' && type != 'a' && type != 'U'; }

bool is_global(char type) { return type >= 'A' && type <= 'Z'; }

}  // namespace

std::expected<SymbolTable, Error> parse_symbol_table(std::string_view text) {
  SymbolTable table;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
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
    std::uint32_t address = 0;
    std::from_chars(line.data(), line.data() + 8, address, 16);  // eight digits, checked above
    table.symbols.push_back({address, line[9], std::move(*name)});
  }
  std::stable_sort(table.symbols.begin(), table.symbols.end(),
                   [](const TableSymbol& a, const TableSymbol& b) { return a.address < b.address; });
  return table;
}

std::expected<SymbolTable, Error> read_symbol_table(const std::filesystem::path& path) {
  const std::string context = "read symbols " + printable(path.string());
  const auto bytes = read_input(path, SYMBOLS_FILE_LIMIT);
  if (!bytes) return std::unexpected(with_context(context, make_error(printable(bytes.error().message()))));
  auto table = parse_symbol_table(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!table) return std::unexpected(with_context(context, std::move(table.error())));
  return table;
}

TileSymbols place_symbols(const SymbolTable& table, std::span<const package::Segment> segments) {
  TileSymbols placed;
  bool global = false;  // the extent being filled has a global name
  for (const TableSymbol& symbol : table.symbols) {
    if (!names_a_place(symbol.type)) continue;
    if (placed.extents.empty() || placed.extents.back().address != symbol.address) {
      placed.extents.push_back({symbol.address, 0, {}, 0});
      global = false;
    }
    TileSymbols::Extent& extent = placed.extents.back();
    if (is_global(symbol.type) && !global) {
      extent.preferred = extent.names.size();
      global = true;
    }
    extent.names.push_back(symbol.name);
  }
  for (std::size_t i = 0; i < placed.extents.size(); ++i) {
    TileSymbols::Extent& extent = placed.extents[i];
    std::uint64_t end = std::uint64_t{extent.address} + 1;
    for (const package::Segment& segment : segments) {
      const std::uint64_t segment_end = std::uint64_t{segment.address} + segment.memory_size;
      if (segment.address <= extent.address && extent.address < segment_end) end = std::max(end, segment_end);
    }
    if (i + 1 < placed.extents.size()) end = std::min<std::uint64_t>(end, placed.extents[i + 1].address);
    extent.end = end;
  }
  return placed;
}

namespace {

// The extent that starts at or last before `address`, if any.
const TileSymbols::Extent* extent_from(const TileSymbols& symbols, std::uint32_t address) {
  const auto after =
      std::upper_bound(symbols.extents.begin(), symbols.extents.end(), address,
                       [](std::uint32_t a, const TileSymbols::Extent& extent) { return a < extent.address; });
  if (after == symbols.extents.begin()) return nullptr;
  return &*std::prev(after);
}

}  // namespace

std::span<const std::string> symbols_at(const TileSymbols& symbols, std::uint32_t address) {
  const TileSymbols::Extent* extent = extent_from(symbols, address);
  if (!extent || extent->address != address) return {};
  return extent->names;
}

std::optional<SymbolPlace> locate(const TileSymbols& symbols, std::uint32_t address) {
  const TileSymbols::Extent* extent = extent_from(symbols, address);
  if (!extent || address >= extent->end) return std::nullopt;
  return SymbolPlace{extent->names[extent->preferred], address - extent->address};
}

std::string format_place(const SymbolPlace& place) {
  if (place.offset == 0) return fmt::format("<{}>", printable(place.name));
  return fmt::format("<{}+0x{:x}>", printable(place.name), place.offset);
}

std::string format_label(std::string_view name) { return fmt::format("<{}>:", printable(name)); }

std::string operand_note(const TileSymbols& symbols, const codegen::Instruction& instruction) {
  const codegen::FormLayout& form = codegen::layout(instruction.form);
  if (form.form != codegen::Form::Setzi && form.immediate != codegen::ImmediateKind::CodeAddress) return {};
  const auto place = locate(symbols, static_cast<std::uint32_t>(instruction.immediate));
  if (!place) return {};
  return " " + format_place(*place);
}

}  // namespace zeq::pkg
