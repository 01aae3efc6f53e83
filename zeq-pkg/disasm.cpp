// zeq-pkg disasm. Lines read like the emulator's trace (address, word,
// disassembly in the assembler's syntax), so a listing and a trace of the
// same code line up.
#include "zeq-pkg/disasm.hpp"

#include <fmt/format.h>

#include <memory>

#include "codegen/disassembler.hpp"
#include "device/zeq21.hpp"
#include "zeq-pkg/describe.hpp"
#include "zeq-pkg/options.hpp"
#include "zeq-pkg/package_file.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::pkg {
namespace {

struct DisasmOptions {
  std::string package;
  std::string tile;  // decimal; empty for the first tile
  bool all = false;
};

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
  std::string hex;
  std::string bytes;
  for (std::size_t offset = whole; offset < data.size(); ++offset) {
    hex += fmt::format("{:02x}", data[offset]);
    bytes += fmt::format("{}0x{:02x}", bytes.empty() ? "" : ", ", data[offset]);
  }
  out += fmt::format("  0x{:08x}  {:<8}  .byte {}\n", address, hex, bytes);
}

std::expected<CommandOutput, Error> run_disasm(const DisasmOptions& options, Output& out) {
  ZEQ_TRY_ASSIGN(const PackageFile file, load_package(options.package));
  const std::uint32_t number =
      options.tile.empty() ? sorted_tiles(file.application).front() : *parse_u32(options.tile);
  ZEQ_TRY_ASSIGN(const package::TileImage* tile, require_tile(file, number));
  out.write(format_disasm(*tile, options.all ? Segments::All : Segments::Code));
  return CommandOutput{};
}

}  // namespace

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

Command add_disasm_command(CLI::App& app, Action& action) {
  auto options = std::make_shared<DisasmOptions>();
  CLI::App* disasm = app.add_subcommand("disasm", "Disassemble a tile's code segments, one line per word");
  disasm->add_option("PACKAGE", options->package, "The `.zeqexe` package to read")->required()->type_name("");
  add_tile_option(*disasm, options->tile, "Physical tile to disassemble (default: the first)");
  disasm->add_flag("--all", options->all, "List every segment, not only the executable ones");
  disasm->callback([options, &action] { action = [options](Output& out) { return run_disasm(*options, out); }; });
  return Command{disasm, "zeq-pkg disasm PACKAGE [--tile N] [--all]"};
}

}  // namespace zeq::pkg
