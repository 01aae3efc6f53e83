// link: parse, keep what the roots reach, place it, fill the image, build the
// symbol map, relocate, and cut the image into segments; and, on request, the
// record of what was kept and dropped.
#include "linker/link.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "linker/object.hpp"
#include "linker/placement.hpp"
#include "linker/relocation.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

constexpr std::string_view TARGET = "zeq_elf";

// The symbol map entry one symbol makes, if any: every named, placed
// definition and every global absolute symbol.
struct MapEntry {
  std::string_view name;
  std::uint32_t value = 0;
  std::optional<std::size_t> placement;  // position in the placement list; none for absolute symbols
  std::uint8_t binding = 0;
};

ElfResult<std::optional<MapEntry>> map_entry(const Object& object, std::size_t object_index, std::size_t symbol,
                                             const PlacementIndex& index) {
  ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(object, symbol));
  const bool absolute = is_absolute(sym);
  const std::string_view name = symbol_name(object, sym);
  if (!absolute && !is_definition(sym, name)) return std::nullopt;
  if (name.empty()) return std::nullopt;
  if (absolute && is_local(sym)) return std::nullopt;
  if (absolute) {
    if (sym.value > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(link_error("absolute symbol value overflow"));
    return MapEntry{name, static_cast<std::uint32_t>(sym.value), std::nullopt, sym.binding};
  }
  const auto section = symbol_section(sym);
  if (!section) return std::nullopt;
  // A symbol of a section that was not placed is left out of the map.
  const PlacementIndex::Slot* placed = index.find(SectionKey{object_index, *section});
  if (!placed) return std::nullopt;
  std::uint32_t value = 0;
  if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(sym.value), &value))
    return std::unexpected(link_error("symbol address overflow"));
  return MapEntry{name, value, placed->position - 1, sym.binding};
}

// Every symbol of every object, in input order then symbol-table order.
ElfResult<std::map<std::string, std::uint32_t>> symbol_map(std::span<const Object> objects,
                                                           const PlacementIndex& index) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      ZEQ_TRY_ASSIGN(const std::optional<MapEntry> entry, map_entry(object, object_index, i, index));
      if (entry && !symbols.emplace(entry->name, entry->value).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", entry->name)));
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

// What a link map needs beyond the image; gathered only when asked for.
struct Traced {
  Liveness liveness;
  std::vector<Region> regions;
  SectionSet retained;
  std::vector<PlacedSection> placements;
  PlacementIndex index;
};

SectionName name_of(std::span<const Object> objects, SectionKey key) {
  SectionName named{key.object, key.section, "?"};
  if (key.object < objects.size())
    if (const auto name = section_name(objects[key.object], key.section)) named.name = std::string(*name);
  return named;
}

// A relocation entry's symbol by name: empty for a symbol without one (a
// section symbol), "?" when the index names no symbol.
std::string symbol_label(const Object& object, std::size_t index) {
  const auto sym = read_symbol(object, index);
  if (!sym) return "?";
  return std::string(symbol_name(object, *sym));
}

LiveCause cause_of(std::span<const Object> objects, std::span<const std::string> roots, const LiveReason& reason) {
  LiveCause cause;
  cause.kind = reason.kind;
  if (reason.kind == LiveKind::Root) {
    cause.root = reason.root < roots.size() ? roots[reason.root] : "?";
    return cause;
  }
  cause.from = name_of(objects, reason.from);
  cause.offset = reason.offset;
  if (reason.symbol != 0 && reason.from.object < objects.size())
    cause.symbol = symbol_label(objects[reason.from.object], reason.symbol);
  return cause;
}

SectionRecord section_record(std::span<const Object> objects, SectionKey key) {
  const SectionHeader header = header_at(objects[key.object], key.section);
  return {name_of(objects, key), header.size, header.addralign == 0 ? 1 : header.addralign, {}, {}, {}};
}

LinkRecord make_record(std::span<const Object> objects, std::span<const std::string> roots,
                       const LinkOptions& options, const Traced& traced) {
  const auto& reasons = traced.liveness.reasons;
  LinkRecord record;
  record.image_base = options.image_base;
  record.regions = traced.regions;
  for (std::size_t i = 0; i < roots.size() && i < traced.liveness.roots.size(); ++i)
    record.roots.push_back({roots[i], name_of(objects, traced.liveness.roots[i])});
  for (const PlacedSection& placed : traced.placements) {
    const SectionKey key{placed.object_index, placed.section_index};
    SectionRecord section = section_record(objects, key);
    section.address = placed.address;
    section.cause = cause_of(objects, roots, reasons[key.object][key.section]);
    record.placed.push_back(std::move(section));
  }
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      const auto entry = map_entry(object, object_index, i, traced.index);
      if (!entry || !*entry) continue;
      const MapEntry& defined = **entry;
      SymbolRecord symbol{std::string(defined.name), defined.value, defined.binding, std::nullopt};
      if (defined.placement) {
        const PlacedSection& placed = traced.placements[*defined.placement];
        const SectionHeader header = header_at(objects[placed.object_index], placed.section_index);
        symbol.section = SymbolSection{header.type, header.flags};
        record.placed[*defined.placement].symbols.emplace_back(symbol.name, symbol.address);
      }
      record.symbols.push_back(std::move(symbol));
    }
    for (std::size_t i = 0; i < object.section_count; ++i) {
      const SectionKey key{object_index, i};
      const SectionHeader header = header_at(object, i);
      const bool placeable = is_loadable(header) && header.size != 0;
      if (traced.retained.contains(key) && !placeable) {
        SectionRecord section = section_record(objects, key);
        section.cause = cause_of(objects, roots, reasons[object_index][i]);
        record.unplaced.push_back(std::move(section));
      } else if (!traced.retained.contains(key) && placeable) {
        record.discarded.push_back(section_record(objects, key));
      }
    }
  }
  // An external takes the place of a definition of its name, as in the symbol map.
  for (const auto& [name, value] : options.externals) {
    std::erase_if(record.symbols, [&](const SymbolRecord& symbol) { return symbol.name == name; });
    record.symbols.push_back({name, value, BINDING_GLOBAL, std::nullopt});
  }
  std::sort(record.symbols.begin(), record.symbols.end(), [](const SymbolRecord& a, const SymbolRecord& b) {
    return std::tie(a.address, a.name) < std::tie(b.address, b.name);
  });
  for (SectionRecord& section : record.placed)
    std::sort(section.symbols.begin(), section.symbols.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  // Placement order is address order unless regions overlap.
  std::stable_sort(record.placed.begin(), record.placed.end(),
                   [](const SectionRecord& a, const SectionRecord& b) { return *a.address < *b.address; });
  return record;
}

void log_start(std::size_t objects, const LinkOptions& options) {
  if (events_enabled())
    log_event(Level::Debug, TARGET, "linking tile image",
              {{"objects", std::to_string(objects)},
               {"relocation_base", fmt::format("0x{:x}", options.image_base)},
               {"regions", render_regions(options.regions)},
               {"entry", options.entry_symbol}});
}

// The link of parsed objects, after the "linking tile image" event; `traced`
// receives what the record needs when given.
ElfResult<LinkedImage> run_link(std::span<const Object> parsed, const LinkOptions& options,
                                std::vector<std::string>& roots, Traced* traced) {
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

  ZEQ_TRY_ASSIGN(SectionSet retained, reachable_sections(parsed, roots, traced ? &traced->liveness : nullptr));
  if (events_enabled())
    log_event(Level::Debug, TARGET, "retained reachable sections", {{"sections", std::to_string(retained.size())}});

  ZEQ_TRY_ASSIGN(std::vector<Region> regions, executable_regions(options.image_base, options.regions));
  ZEQ_TRY_ASSIGN(Layout layout, place_sections(parsed, retained, regions));
  const std::vector<PlacedSection>& placements = layout.placements;
  PlacementIndex index = index_placements(placements);

  std::vector<std::uint8_t> bytes(layout.size, 0);
  std::vector<std::uint8_t> scratch;
  for (const PlacedSection& placed : placements) {
    const Object& object = parsed[placed.object_index];
    ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, placed.section_index));
    if (header.type == SECTION_NOBITS) continue;
    ZEQ_TRY_ASSIGN(const std::span<const std::uint8_t> contents, section_bytes(object, placed.section_index, scratch));
    if (contents.size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    ZEQ_TRY(write(bytes, placed.offset, contents));
  }

  ZEQ_TRY_ASSIGN(auto symbols, symbol_map(parsed, index));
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
  if (traced) {
    traced->regions = std::move(regions);
    traced->retained = std::move(retained);
    traced->placements = std::move(layout.placements);
    traced->index = std::move(index);
  }
  return image;
}

ElfResult<std::vector<Object>> parse_all(std::span<const std::span<const std::uint8_t>> objects) {
  std::vector<Object> parsed;
  parsed.reserve(objects.size());
  for (std::span<const std::uint8_t> buffer : objects) {
    ZEQ_TRY_ASSIGN(Object object, parse_object(buffer));
    parsed.push_back(std::move(object));
  }
  return parsed;
}

ElfResult<RecordedLink> record_link(std::span<const Object> parsed, const LinkOptions& options) {
  std::vector<std::string> roots;
  Traced traced;
  ZEQ_TRY_ASSIGN(LinkedImage image, run_link(parsed, options, roots, &traced));
  return RecordedLink{std::move(image), make_record(parsed, roots, options, traced)};
}

}  // namespace

ElfResult<LinkedImage> link(std::span<const Object> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  std::vector<std::string> roots;
  return run_link(objects, options, roots, nullptr);
}

ElfResult<LinkedImage> link(std::span<const std::span<const std::uint8_t>> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  ZEQ_TRY_ASSIGN(const std::vector<Object> parsed, parse_all(objects));
  std::vector<std::string> roots;
  return run_link(parsed, options, roots, nullptr);
}

ElfResult<RecordedLink> link_with_record(std::span<const Object> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  return record_link(objects, options);
}

ElfResult<RecordedLink> link_with_record(std::span<const std::span<const std::uint8_t>> objects,
                                         const LinkOptions& options) {
  log_start(objects.size(), options);
  ZEQ_TRY_ASSIGN(const std::vector<Object> parsed, parse_all(objects));
  return record_link(parsed, options);
}

}  // namespace zeq::linker
