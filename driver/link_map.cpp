// The link map's text and its file.
//
// The format, block by block; blocks are separated by one empty line, the
// lines of a block are indented by two spaces per level, addresses are
// written in the tools' one address form ("0x" and eight hexadecimal digits,
// format_address), sizes "0x" with at least eight digits so that they line
// up with the addresses, offsets "0x" with as many as they need, alignments
// in decimal. A section is named name(object:index):
// its name, the position of its file in the link, and its section number.
//
//   zeq-codegen link map
//
//   image base 0x0004c000
//   executable regions
//     0x0004c018..0x00080000                     one per region, [start, end), sorted
//   objects
//     0 /path/kernel.o from device/static_runtime.S
//                                                 one per linked file, by position, with
//                                                 the source it was compiled from; an
//                                                 object that was compiled but not kept
//                                                 in the cache (its source too new to
//                                                 cache) is "(not cached)" instead of a path
//
//   roots
//     entry zeq_stack_static_start in .text(0:1)        the section holding each root's
//     retained zeq_stack_static_complete in .text(0:1)  definition; the entry comes first
//
//   retained sections, by address
//     0x0004c018 size 0x000000d8 align 4 .text(0:1)
//       live: entry symbol zeq_stack_static_start    or "retained symbol NAME", or
//                                                   "reached from SECTION+OFFSET via SYMBOL":
//                                                   the relocation entry that reached the
//                                                   section first (" via SYMBOL" only when the
//                                                   entry names one); following these lines
//                                                   from any section leads to a root
//       0x0004c018 zeq_stack_static_start          the symbols the section defines, by
//                                                   address, then name
//
//   reachable sections not placed (not loadable, or empty)
//     .comment(0:7) size 0x00000010              then its "live:" line, as above
//
//   discarded sections (loadable, not reachable)
//     .text.unused(0:4) size 0x00000004
//
//   tile image, the same in every tile, by address
//     0x0004c010 size 0x00000008 entry stub
//     0x0004c018 size 0x000000f8 runtime segment  one per linked segment
//     0x0004c110 size 0x00000008 generated code
//     0x00058000 size 0x000006e0 completion area  a piece that starts inside an earlier one
//                                                   ends in " overlaps NAME" (that one's name)
//
//   memory use
//     executable region 0x0004c018..0x00080000: 0x000007e0 used, 0x00033808 free (0.9% used)
//       runtime segments 0x000000f8                what the tile image puts in the region
//       generated code 0x00000008                  (pieces clipped to the region)
//       completion area 0x000006e0
//     tile memory window 0x0004c000..0x000e8000: 0x000007e8 used, 0x0009b818 free (0.3% used)
//       entry stub 0x00000008                      every piece of the tile image
//       runtime segments 0x000000f8
//       generated code 0x00000008
//       completion area 0x000006e0
//
//   per-tile patch sites: setzi immediates (bits 19..0), tiles 0 to 1471, by address
//     0x0004c01c zeq_stack_static_worker_sync_context_base = tile * 8
//     0x0004c020 zeq_stack_static_worker_base = 0x000580e0
//                                                   the word's address ("missing", listed
//                                                   last, when the runtime has no such
//                                                   symbol), its symbol, and the value every
//                                                   tile gets there: a formula of the tile
//                                                   number, or a constant address; a site whose word a
//                                                   later patch writes too ends in
//                                                   " (overwritten by NAME)", or "partly
//                                                   overwritten" when the words overlap only
//                                                   in part
//
// An empty list in the middle blocks reads "none". Every name (of a section,
// a symbol, a file) is escaped as printable() escapes it
// (support/printable.hpp), so that no name can break a line or reach a
// terminal raw.
#include "driver/link_map.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "driver/tile_image.hpp"
#include "support/bytes.hpp"
#include "support/printable.hpp"

namespace zeq::driver {
namespace {

std::string hex_size(std::uint64_t size) { return fmt::format("{:#010x}", size); }

std::string label(const linker::SectionLabel& section) {
  return fmt::format("{}({}:{})", printable(section.name), section.object, section.index);
}

std::string live_line(const linker::LiveLine& live) {
  switch (live.by) {
    case linker::LiveBy::EntrySymbol:
      return "live: entry symbol " + printable(live.symbol);
    case linker::LiveBy::RetainedSymbol:
      return "live: retained symbol " + printable(live.symbol);
    case linker::LiveBy::ReachedFrom:
      break;
  }
  std::string line = fmt::format("live: reached from {}+{:#x}", label(live.from), live.offset);
  if (!live.symbol.empty()) line += " via " + printable(live.symbol);
  return line;
}

// What each tile gets at a patch site, as build_tile patches it: a formula of
// the tile number, or the one address every tile gets.
std::string value_text(PatchValue value, std::uint32_t code_address) {
  switch (value) {
    case PatchValue::SyncContextBase:
      return "tile * 8";
    case PatchValue::PrngSeedBase:
      return "(tile + 1) * 8";
    case PatchValue::WorkerBase:
    case PatchValue::ProgramAddress:
    case PatchValue::CompletionAddress:
      break;
  }
  const auto address = patch_value(value, 0, code_address);
  return address ? format_address(*address) : "?";
}

struct Piece {
  std::uint32_t address = 0;
  std::uint64_t size = 0;
  std::string name;
};

std::vector<Piece> tile_pieces(const linker::LinkedImage& image, const TileLayout& layout) {
  std::vector<Piece> pieces = {{zeq21::ENTRY_ADDRESS, 8, "entry stub"}};
  for (const linker::LinkedSegment& segment : image.segments)
    pieces.push_back({segment.address, segment.size, "runtime segment"});
  pieces.push_back({layout.code_address, layout.code_size, "generated code"});
  pieces.push_back({zeq21::COMPLETION_ADDRESS, zeq21::COMPLETION_AREA_SIZE, "completion area"});
  return pieces;
}

void append_tile_image(std::string& text, std::vector<Piece> pieces) {
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.address < b.address; });
  text += "tile image, the same in every tile, by address\n";
  const Piece* furthest = nullptr;  // the earlier piece that reaches furthest
  for (const Piece& piece : pieces) {
    text += fmt::format("  {} size {} {}", format_address(piece.address), hex_size(piece.size), piece.name);
    if (furthest && piece.address < std::uint64_t{furthest->address} + furthest->size)
      text += " overlaps " + furthest->name;
    text += "\n";
    if (!furthest || piece.address + piece.size > std::uint64_t{furthest->address} + furthest->size) furthest = &piece;
  }
}

// The bytes of [address, address + size) that lie inside [start, end).
std::uint64_t clipped(const Piece& piece, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t from = std::max(std::uint64_t{piece.address}, start);
  const std::uint64_t to = std::min(piece.address + piece.size, end);
  return to > from ? to - from : 0;
}

// One region: its use in total, then by kind of piece in tile-image order
// (the runtime's segments added up).
void append_region_use(std::string& text, std::string_view region, std::uint32_t start, std::uint32_t end,
                       const std::vector<Piece>& pieces) {
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  std::uint64_t used = 0;
  for (const Piece& piece : pieces) {
    const std::uint64_t bytes = clipped(piece, start, end);
    if (bytes == 0) continue;
    used += bytes;
    const std::string kind = piece.name == "runtime segment" ? "runtime segments" : piece.name;
    if (!kinds.empty() && kinds.back().first == kind)
      kinds.back().second += bytes;
    else
      kinds.emplace_back(kind, bytes);
  }
  const std::uint64_t size = end - start;  // regions are not empty
  const std::uint64_t free = used < size ? size - used : 0;
  text +=
      fmt::format("  {} {}..{}: {} used, {} free ({:.1f}% used)\n", region, format_address(start), format_address(end),
                  hex_size(used), hex_size(free), 100.0 * static_cast<double>(used) / static_cast<double>(size));
  for (const auto& [kind, bytes] : kinds) text += fmt::format("    {} {}\n", kind, hex_size(bytes));
}

void append_memory_use(std::string& text, const std::vector<Piece>& pieces) {
  text += "memory use\n";
  append_region_use(text, "executable region", zeq21::RUNTIME_START, zeq21::EXECUTABLE_END, pieces);
  append_region_use(text, "tile memory window", zeq21::TILE_MEMORY_BASE, zeq21::TILE_MEMORY_END, pieces);
}

// The patch sites by address, the missing ones last, each with what a later
// patch (build_tile patches in the order of PATCH_SITES) writes over it.
void append_patch_sites(std::string& text, const linker::LinkedImage& image, const TileLayout& layout) {
  struct Site {
    std::string_view symbol;
    std::string value;
    std::optional<std::uint32_t> address;
    std::size_t order = 0;
  };
  std::vector<Site> sites;
  for (const PatchSite& site : PATCH_SITES) {
    const auto found = image.symbols.find(std::string(site.symbol));
    const auto address = found == image.symbols.end() ? std::nullopt : std::optional<std::uint32_t>(found->second);
    sites.push_back({site.symbol, value_text(site.value, layout.code_address), address, sites.size()});
  }
  text += fmt::format("per-tile patch sites: setzi immediates (bits 19..0), tiles 0 to {}, by address\n",
                      layout.tiles == 0 ? 0 : layout.tiles - 1);
  std::vector<Site> by_address = sites;
  std::stable_sort(by_address.begin(), by_address.end(), [](const Site& a, const Site& b) {
    if (a.address.has_value() != b.address.has_value()) return a.address.has_value();
    return a.address < b.address;
  });
  for (const Site& site : by_address) {
    text +=
        fmt::format("  {} {} = {}", site.address ? format_address(*site.address) : "missing", site.symbol, site.value);
    for (const Site& later : sites) {
      if (later.order <= site.order || !site.address || !later.address) continue;
      const std::uint64_t a = *site.address, b = *later.address;
      if (a + 4 <= b || b + 4 <= a) continue;
      text += fmt::format(" ({}overwritten by {})", a == b ? "" : "partly ", later.symbol);
    }
    text += "\n";
  }
}

}  // namespace

std::string format_link_map(const linker::LinkedImage& image, std::span<const MapObject> objects,
                            const TileLayout& layout) {
  const linker::LinkRecord& record = image.record;
  std::string text = "zeq-codegen link map\n\n";
  text += fmt::format("image base {}\nexecutable regions\n", format_address(image.base));
  for (const auto& [start, end] : record.regions)
    text += fmt::format("  {}..{}\n", format_address(start), format_address(end));
  text += "objects\n";
  for (std::size_t i = 0; i < objects.size(); ++i)
    text +=
        fmt::format("  {} {} from {}\n", i, objects[i].object ? printable(objects[i].object->string()) : "(not cached)",
                    printable(objects[i].source.string()));

  text += "\nroots\n";
  for (std::size_t i = 0; i < record.roots.size(); ++i)
    text += fmt::format("  {} {} in {}\n", i == 0 ? "entry" : "retained", printable(record.roots[i].symbol),
                        label(record.roots[i].section));

  text += "\nretained sections, by address\n";
  if (record.retained.empty()) text += "  none\n";
  for (const linker::SectionLine& section : record.retained) {
    text += fmt::format("  {} size {} align {} {}\n", format_address(section.address.value_or(0)),
                        hex_size(section.size), section.alignment, label(section.section));
    if (section.live) text += "    " + live_line(*section.live) + "\n";
    for (const auto& [name, address] : section.symbols)
      text += fmt::format("    {} {}\n", format_address(address), printable(name));
  }

  text += "\nreachable sections not placed (not loadable, or empty)\n";
  if (record.not_placed.empty()) text += "  none\n";
  for (const linker::SectionLine& section : record.not_placed) {
    text += fmt::format("  {} size {}\n", label(section.section), hex_size(section.size));
    if (section.live) text += "    " + live_line(*section.live) + "\n";
  }

  text += "\ndiscarded sections (loadable, not reachable)\n";
  if (record.discarded.empty()) text += "  none\n";
  for (const linker::SectionLine& section : record.discarded)
    text += fmt::format("  {} size {}\n", label(section.section), hex_size(section.size));

  const std::vector<Piece> pieces = tile_pieces(image, layout);
  text += "\n";
  append_tile_image(text, pieces);
  text += "\n";
  append_memory_use(text, pieces);
  text += "\n";
  append_patch_sites(text, image, layout);
  return text;
}

}  // namespace zeq::driver
