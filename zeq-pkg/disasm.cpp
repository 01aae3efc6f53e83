// zeq-pkg disasm. Lines read like the emulator's trace (address, word,
// disassembly in the assembler's syntax), so a listing and a trace of the
// same code line up.
#include "zeq-pkg/disasm.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codegen/disassembler.hpp"
#include "device/zeq21.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/package_file.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::pkg {
namespace {

void list_segment(std::string& out, const package::Segment& segment) {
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
  for (std::size_t offset = 0; offset < whole; offset += 4) {
    const std::uint32_t word = load_le32(data.data() + offset);
    out += fmt::format("  {}  {:08x}  {}\n", format_address(address), word, codegen::disassemble(word));
    address += 4;  // wraps only after the last word that fits
  }
  if (whole != listed) {
    const auto rest = data.subspan(whole, listed - whole);
    out += fmt::format("  {}  {:<8}  .byte 0x{:02x}\n", format_address(address), to_hex(rest),
                       fmt::join(rest, ", 0x"));
  }
  if (listed != data.size())
    out += fmt::format("  ({} past {} not listed)\n", count_bytes(data.size() - listed), format_address(UINT32_MAX));
}

}  // namespace

std::expected<CommandOutput, Error> run_command(const DisasmOptions& options, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(options.package));
  const std::uint32_t number = options.tile.value_or(sorted_tiles(file.application).front());
  ZEQ_TRY_ASSIGN(const package::TileImage* tile, require_tile(file, number));
  out.write(format_disasm(*tile, options.segments));
  return CommandOutput{};
}

std::string format_disasm(const package::TileImage& tile, Segments segments) {
  std::string out = fmt::format("Tile {}: entry {}\n", tile.physical_tile, format_address(tile.entry_point));
  bool listed = false;
  for (const auto& segment : tile.segments) {
    if (segments == Segments::Code && (segment.flags & zeq21::SEGMENT_EXECUTABLE) == 0) continue;
    list_segment(out, segment);
    listed = true;
  }
  if (!listed) out += segments == Segments::Code ? "\n(no code segments)\n" : "\n(no segments)\n";
  return out;
}

}  // namespace zeq::pkg
