// zeq-pkg disasm. Lines read like the emulator's trace (address, word,
// disassembly in the assembler's syntax), so a listing and a trace of the
// same code line up.
#include "zeq-pkg/disasm.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codegen/decoder.hpp"
#include "codegen/disassembler.hpp"
#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/package_file.hpp"

namespace zeq::pkg {
namespace {

// The lines of a segment's listing, as data offsets: words start at multiples
// of 4, and a ".byte" line at the last one when the data does not end on a
// word. [begin, end) is the part listed.
struct ListedBytes {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The lines of `segment` whose address lies in `range`: from the first line
// at or after `start` up to the first at or after `stop`. Line counts are
// rounded up without adding to the distances, so nothing can wrap.
ListedBytes listed_bytes(const package::Segment& segment, const std::optional<AddressRange>& range) {
  const std::size_t size = segment.data.size();
  if (!range) return {0, size};
  const std::uint64_t lines = size / 4 + (size % 4 != 0);
  auto first_line_from = [&](std::uint64_t address) -> std::uint64_t {
    if (address <= segment.address) return 0;
    const std::uint64_t distance = address - segment.address;
    return std::min<std::uint64_t>(distance / 4 + (distance % 4 != 0), lines);
  };
  const std::uint64_t begin = first_line_from(range->start);
  const std::uint64_t end = std::max(begin, first_line_from(range->stop));
  // Both are at most `lines`, so 4 times either is at most size + 3.
  return {std::min(static_cast<std::size_t>(begin * 4), size), std::min(static_cast<std::size_t>(end * 4), size)};
}

// The "<name>:" lines of the symbols that start at `address`.
void list_labels(std::string& out, const TileSymbols& symbols, std::uint32_t address) {
  for (const TableSymbol& symbol : symbols_at(symbols, address))
    out += fmt::format("  {}\n", format_label(symbol.name));
}

void list_segment(std::string& out, const package::Segment& segment, ListedBytes lines, const TileSymbols& symbols) {
  out += fmt::format("\nSegment {} ({}), {} of data:\n", format_range(segment.address, segment.memory_size),
                     format_flags(segment.flags), count_bytes(segment.data.size()));
  const std::span<const std::uint8_t> data(segment.data);
  // Data words are words, not addresses: eight digits without "0x", as the
  // trace shows them. Addresses of a valid package stay inside the tile
  // memory window, far below 2^32; data that would run past 2^32 - 1 (a
  // model that was not validated) is listed up to there.
  std::uint32_t address = segment.address;
  const std::size_t room = std::size_t{UINT32_MAX - address} + 1;  // bytes from address to 2^32
  const std::size_t listed = std::min(data.size(), room);
  const std::size_t whole = listed / 4 * 4;
  const std::size_t first = std::min(lines.begin, whole);
  address += static_cast<std::uint32_t>(first);
  for (std::size_t offset = first; offset < std::min(whole, lines.end); offset += 4) {
    const std::uint32_t word = load_le32(data.data() + offset);
    list_labels(out, symbols, address);
    const auto instruction = codegen::decode(word);
    const std::string text = instruction ? codegen::disassemble(*instruction) + operand_note(symbols, *instruction)
                                         : codegen::disassemble(word);
    out += fmt::format("  {}  {:08x}  {}\n", format_address(address), word, text);
    address += 4;  // wraps only after the last word that fits
  }
  if (whole != listed && lines.end > whole) {
    const auto rest = data.subspan(whole, listed - whole);
    list_labels(out, symbols, address);
    out += fmt::format("  {}  {:<8}  .byte 0x{:02x}\n", format_address(address), to_hex(rest), fmt::join(rest, ", 0x"));
  }
  if (listed != data.size() && lines.end > listed)
    out += fmt::format("  ({} past {} not listed)\n", count_bytes(data.size() - listed), format_address(UINT32_MAX));
}

}  // namespace

std::expected<CommandOutput, Error> run_command(const DisasmOptions& options, const PackageTurn& package, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(std::string(package.argument)));
  const std::uint32_t number = options.tile.value_or(sorted_tiles(file.application).front());
  ZEQ_TRY_ASSIGN(const package::TileImage* tile, require_tile(file, number));
  out.write(package.lead);
  out.write(format_disasm(*tile, options.segments, options.range, options.symbols));
  return CommandOutput{};
}

std::string format_disasm(const package::TileImage& tile, Segments segments, std::optional<AddressRange> range,
                          const SymbolTable& symbols) {
  const TileSymbols placed = place_symbols(symbols, tile.segments);
  std::string out = fmt::format("Tile {}: entry {}\n", tile.physical_tile, format_address(tile.entry_point));
  bool listed = false;
  for (const auto& segment : tile.segments) {
    if (segments == Segments::Code && (segment.flags & zeq21::SEGMENT_EXECUTABLE) == 0) continue;
    const ListedBytes lines = listed_bytes(segment, range);
    if (range && lines.begin == lines.end) continue;
    list_segment(out, segment, lines, placed);
    listed = true;
  }
  if (!listed && range)
    out += "\n(no words in the address range)\n";
  else if (!listed)
    out += segments == Segments::Code ? "\n(no code segments)\n" : "\n(no segments)\n";
  return out;
}

}  // namespace zeq::pkg
