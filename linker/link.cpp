// link: parse, keep what the roots reach, place it, fill the image, build the
// symbol map, relocate, and cut the image into segments.
#include "linker/link.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "linker/mark_live.hpp"
#include "linker/object.hpp"
#include "linker/placement.hpp"
#include "linker/relocation.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

constexpr std::string_view TARGET = "zeq_elf";

// Every named, placed definition and every global absolute symbol.
ElfResult<std::map<std::string, std::uint32_t>> symbol_map(std::span<const Object> objects,
                                                           std::span<const PlacedSection> placements,
                                                           const PlacementIndex& index) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(object, i));
      const bool absolute = is_absolute(sym);
      const auto name = symbol_name(object, sym);
      if (!absolute && !is_definition(sym, name ? *name : std::string_view{})) continue;
      if (!name || name->empty()) continue;
      if (absolute && is_local(sym)) continue;
      std::uint32_t value = 0;
      if (absolute) {
        if (sym.value > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("absolute symbol value overflow"));
        value = static_cast<std::uint32_t>(sym.value);
      } else {
        const auto section = symbol_section(sym);
        if (!section) continue;
        // A symbol of a section that was not placed is left out of the map.
        const auto placed = placement(placements, index, object_index, *section);
        if (!placed) continue;
        if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(sym.value), &value))
          return std::unexpected(link_error("symbol address overflow"));
      }
      if (!symbols.emplace(std::string(*name), value).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *name)));
    }
  }
  return symbols;
}

std::string render_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  std::string text = "{";
  bool first = true;
  for (const auto& [name, value] : symbols) {
    if (!first) text += ", ";
    first = false;
    text += fmt::format("\"{}\": {}", name, value);
  }
  return text + "}";
}

}  // namespace

ElfResult<LinkedImage> link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options) {
  if (events_enabled())
    log_event(Level::Debug, TARGET, "linking tile image",
              {{"objects", std::to_string(objects.size())},
               {"relocation_base", fmt::format("0x{:x}", options.image_base)},
               {"regions", render_regions(options.regions)},
               {"entry", options.entry_symbol}});

  std::vector<Object> parsed;
  parsed.reserve(objects.size());
  for (std::span<const std::uint8_t> buffer : objects) {
    ZEQ_TRY_ASSIGN(Object object, parse_object(buffer));
    parsed.push_back(std::move(object));
  }

  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

  ZEQ_TRY_ASSIGN(const SectionSet retained, reachable_sections(parsed, roots));
  if (events_enabled())
    log_event(Level::Debug, TARGET, "retained reachable sections", {{"sections", std::to_string(retained.size())}});

  ZEQ_TRY_ASSIGN(const std::vector<Region> regions, executable_regions(options.image_base, options.regions));
  ZEQ_TRY_ASSIGN(const Layout layout, place_sections(parsed, retained, regions));
  const std::vector<PlacedSection>& placements = layout.placements;
  const PlacementIndex index = index_placements(placements);

  std::vector<std::uint8_t> bytes(layout.size, 0);
  for (const PlacedSection& placed : placements) {
    const Object& object = parsed[placed.object_index];
    ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, placed.section_index));
    if (header.type == SECTION_NOBITS) continue;
    ZEQ_TRY_ASSIGN(const std::vector<std::uint8_t>& contents, section_contents(object, placed.section_index));
    if (contents.size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    ZEQ_TRY(write(bytes, placed.offset, contents));
  }

  ZEQ_TRY_ASSIGN(auto symbols, symbol_map(parsed, placements, index));
  for (const auto& [name, value] : options.externals) symbols[name] = value;
  if (events_enabled())
    log_event(Level::Debug, TARGET, "resolved linked symbols", {{"symbols", render_symbols(symbols)}});

  ZEQ_TRY(relocate(bytes, parsed, placements, index, symbols, options.image_base));

  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end())
    return std::unexpected(link_error(fmt::format("missing entry symbol {}", options.entry_symbol)));

  LinkedImage image;
  image.base = options.image_base;
  image.entry = entry->second;
  image.bytes = std::move(bytes);
  image.segments = segments(placements);
  image.symbols = std::move(symbols);
  if (events_enabled())
    log_event(Level::Debug, TARGET, "tile image linked",
              {{"bytes", std::to_string(image.bytes.size())},
               {"symbols", std::to_string(image.symbols.size())},
               {"entry", fmt::format("0x{:x}", image.entry)}});
  return image;
}

}  // namespace zeq::linker
