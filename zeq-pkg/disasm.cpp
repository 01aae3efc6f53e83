// zeq-pkg disasm. Lines read like the emulator's trace (address, word,
// disassembly in the assembler's syntax), so a listing and a trace of the
// same code line up.
#include "zeq-pkg/disasm.hpp"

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
  const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;  // both 32-bit
  out += fmt::format("\nSegment 0x{:x}-0x{:x} ({}), {} of data:\n", segment.address, end,
                     format_flags(segment.flags), count_bytes(segment.data.size()));
  const std::span<const std::uint8_t> data(segment.data);
  const std::size_t whole = data.size() / 4 * 4;
  // Addresses of a valid package stay inside the tile memory window, far
  // below 2^32; 64 bits keep the text right for any model.
  std::uint64_t address = segment.address;
  for (std::size_t offset = 0; offset < whole; offset += 4, address += 4) {
    const std::uint32_t word = load_le32(data.data() + offset);
    out += fmt::format("  0x{:08x}  {:08x}  {}\n", address, word, codegen::disassemble(word));
  }
  if (whole == data.size()) return;
  const auto rest = data.subspan(whole);
  out += fmt::format("  0x{:08x}  {:<8}  .byte 0x{:02x}\n", address, to_hex(rest), fmt::join(rest, ", 0x"));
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
  std::string out = fmt::format("Tile {}: entry 0x{:x}\n", tile.physical_tile, tile.entry_point);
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
