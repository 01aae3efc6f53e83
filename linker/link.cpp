// link: keep what the roots reach, place it, fill the image, build the symbol
// map, relocate, cut the image into segments, and record what was kept and
// dropped.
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

// A symbol whose name cannot be read makes no entry.
ElfResult<std::optional<MapEntry>> map_entry(const SymbolTable& symtab, std::size_t object_index, std::size_t symbol,
                                             const PlacementIndex& index) {
  ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(symtab, symbol));
  const bool absolute = is_absolute(sym);
  const auto name = symbol_name(symtab, symbol, sym);
  if (!name || name->empty()) return std::nullopt;
  if (!absolute && !is_definition(sym, *name)) return std::nullopt;
  if (absolute && is_local(sym)) return std::nullopt;
  if (absolute) {
    if (sym.value > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(link_error("absolute symbol value overflow"));
    return MapEntry{*name, static_cast<std::uint32_t>(sym.value), std::nullopt, sym.binding};
  }
  const auto section = symbol_section(sym);
  if (!section) return std::nullopt;
  // A symbol of a section that was not placed is left out of the map.
  const PlacementIndex::Slot* placed = index.find(SectionKey{object_index, *section});
  if (!placed) return std::nullopt;
  std::uint32_t value = 0;
  if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(sym.value), &value))
    return std::unexpected(link_error("symbol address overflow"));
  return MapEntry{*name, value, placed->position - 1, sym.binding};
}

// Every symbol of every object, in input order then symbol-table order.
ElfResult<std::map<std::string, std::uint32_t>> symbol_map(std::span<const SymbolTable> tables,
                                                           const PlacementIndex& index) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < tables.size(); ++object_index) {
    const SymbolTable& symtab = tables[object_index];
    for (std::size_t i = 0; i < symtab.count; ++i) {
      ZEQ_TRY_ASSIGN(const std::optional<MapEntry> entry, map_entry(symtab, object_index, i, index));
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

// Section names come from each object's section name table, read once.
struct Namer {
  std::span<const Object> objects;
  std::vector<StringTable> names;

  explicit Namer(std::span<const Object> inputs) : objects(inputs) {
    for (const Object& object : objects) names.push_back(section_names(object));
  }

  SectionName operator()(SectionKey key) const {
    SectionName named{key.object, key.section, "?"};
    if (key.object < objects.size())
      if (const auto name = section_name(objects[key.object], names[key.object], key.section))
        named.name = std::string(*name);
    return named;
  }
};

// A relocation entry's symbol by name: empty for a symbol without one (a
// section symbol), "?" when the index names no symbol or its name cannot be
// read.
std::string symbol_label(const SymbolTable& symtab, std::size_t index) {
  const auto sym = read_symbol(symtab, index);
  if (!sym) return "?";
  const auto name = symbol_name(symtab, index, *sym);
  return name ? std::string(*name) : "?";
}

LiveCause cause_of(const Namer& name_of, std::span<const SymbolTable> tables, std::span<const std::string> roots,
                   const LiveReason& reason) {
  LiveCause cause;
  cause.kind = reason.kind;
  if (reason.kind == LiveKind::Root) {
    cause.root = reason.index < roots.size() ? roots[reason.index] : "?";
    return cause;
  }
  cause.from = name_of(reason.from());
  cause.offset = reason.offset;
  if (reason.index != 0 && reason.from_object < tables.size())
    cause.symbol = symbol_label(tables[reason.from_object], reason.index);
  return cause;
}

SectionRecord section_record(const Namer& name_of, SectionKey key) {
  const SectionHeader header = header_at(name_of.objects[key.object], key.section);
  return {name_of(key), header.size, header.addralign == 0 ? 1 : header.addralign, {}, {}, {}};
}

}  // namespace

ElfResult<RecordedLink> link(std::span<const Object> objects, const LinkOptions& options) {
  if (events_enabled())
    log_event(Level::Debug, TARGET, "linking tile image",
              {{"objects", std::to_string(objects.size())},
               {"relocation_base", fmt::format("0x{:x}", options.image_base)},
               {"regions", render_regions(options.regions)},
               {"entry", options.entry_symbol}});
  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

  // Every later step reads symbols; the tables are read once, here, where
  // the definitions table first needs them.
  std::vector<SymbolTable> tables;
  tables.reserve(objects.size());
  for (const Object& object : objects) {
    ZEQ_TRY_ASSIGN(SymbolTable table, read_symbol_table(object));
    tables.push_back(std::move(table));
  }
  ZEQ_TRY_ASSIGN(Liveness liveness, reachable_sections(objects, tables, roots));
  if (events_enabled())
    log_event(Level::Debug, TARGET, "retained reachable sections",
              {{"sections", std::to_string(liveness.retained.size())}});

  ZEQ_TRY_ASSIGN(std::vector<Region> regions, executable_regions(options.image_base, options.regions));
  ZEQ_TRY_ASSIGN(Layout layout, place_sections(objects, liveness.retained, regions));
  const std::vector<PlacedSection>& placements = layout.placements;
  const PlacementIndex index = index_placements(placements);

  std::vector<std::uint8_t> bytes(layout.size, 0);
  for (const PlacedSection& placed : placements) {
    const Object& object = objects[placed.object_index];
    ZEQ_TRY_ASSIGN(const SectionHeader& header, section_header(object, placed.section_index));
    if (header.type == SECTION_NOBITS) continue;
    // Held to the placement's size before anything is decompressed.
    ZEQ_TRY_ASSIGN(const std::uint64_t size, content_size(object, placed.section_index));
    if (size != placed.size) return std::unexpected(link_error("section data size mismatch"));
    ZEQ_TRY_ASSIGN(const SectionData data, section_data(object, placed.section_index));
    const std::span<const std::uint8_t> contents = data.bytes();
    if (contents.size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    ZEQ_TRY(write(bytes, placed.offset, contents));
  }

  ZEQ_TRY_ASSIGN(auto symbols, symbol_map(tables, index));
  for (const auto& [name, value] : options.externals) symbols[name] = value;
  if (events_enabled())
    log_event(Level::Debug, TARGET, "resolved linked symbols", {{"symbols", render_symbols(symbols)}});

  ZEQ_TRY(relocate(bytes, objects, tables, liveness, placements, index, symbols, options.image_base));
  liveness.relocation_tables = {};  // applied; the record keeps why sections are live

  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end())
    return std::unexpected(link_error(fmt::format("missing entry symbol {}", options.entry_symbol)));

  RecordedLink linked;
  LinkedImage& image = linked.image;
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
  std::vector<std::string> externals;
  for (const auto& external : options.externals) externals.push_back(external.first);
  linked.record = LinkRecord{std::move(roots), std::move(externals), std::move(regions), std::move(liveness),
                             std::move(layout.placements)};
  return linked;
}

LinkListing list_link(std::span<const Object> objects, const RecordedLink& linked) {
  const LinkRecord& record = linked.record;
  const Namer name_of(objects);
  // The link read every table already; one that fails now lists no symbols.
  std::vector<SymbolTable> tables;
  for (const Object& object : objects) tables.push_back(read_symbol_table(object).value_or(SymbolTable{}));
  const SectionSet& retained = record.liveness.retained;
  std::vector<std::vector<LiveReason>> reasons(objects.size());  // [object][section]
  for (std::size_t i = 0; i < objects.size(); ++i) reasons[i].resize(objects[i].section_count);
  for (const LiveSection& live : record.liveness.reasons) reasons[live.object][live.section] = live.why;
  const PlacementIndex index = index_placements(record.placements);
  const auto cause = [&](SectionKey key) {
    return cause_of(name_of, tables, record.roots, reasons[key.object][key.section]);
  };

  LinkListing listing;
  listing.image_base = linked.image.base;
  listing.regions = record.regions;
  for (std::size_t i = 0; i < record.roots.size() && i < record.liveness.roots.size(); ++i)
    listing.roots.push_back({record.roots[i], name_of(record.liveness.roots[i])});
  for (const PlacedSection& placed : record.placements) {
    const SectionKey key{placed.object_index, placed.section_index};
    SectionRecord section = section_record(name_of, key);
    section.address = placed.address;
    section.cause = cause(key);
    listing.placed.push_back(std::move(section));
  }
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    const SymbolTable& symtab = tables[object_index];
    for (std::size_t i = 0; i < symtab.count; ++i) {
      const auto entry = map_entry(symtab, object_index, i, index);
      if (!entry || !*entry) continue;
      const MapEntry& defined = **entry;
      SymbolRecord symbol{std::string(defined.name), defined.value, defined.binding, std::nullopt};
      if (defined.placement) {
        const PlacedSection& placed = record.placements[*defined.placement];
        const SectionHeader header = header_at(objects[placed.object_index], placed.section_index);
        symbol.section = SymbolSection{header.type, header.flags};
        listing.placed[*defined.placement].symbols.emplace_back(symbol.name, symbol.address);
      }
      listing.symbols.push_back(std::move(symbol));
    }
    for (std::size_t i = 0; i < object.section_count; ++i) {
      const SectionKey key{object_index, i};
      const SectionHeader header = header_at(object, i);
      const bool placeable = is_loadable(header) && header.size != 0;
      if (retained.contains(key) && !placeable) {
        SectionRecord section = section_record(name_of, key);
        section.cause = cause(key);
        listing.unplaced.push_back(std::move(section));
      } else if (!retained.contains(key) && placeable) {
        listing.discarded.push_back(section_record(name_of, key));
      }
    }
  }
  // An external takes the place of a definition of its name, as in the symbol map.
  for (const std::string& name : record.externals) {
    std::erase_if(listing.symbols, [&](const SymbolRecord& symbol) { return symbol.name == name; });
    if (const auto external = linked.image.symbols.find(name); external != linked.image.symbols.end())
      listing.symbols.push_back({name, external->second, BINDING_GLOBAL, std::nullopt});
  }
  std::sort(listing.symbols.begin(), listing.symbols.end(), [](const SymbolRecord& a, const SymbolRecord& b) {
    return std::tie(a.address, a.name) < std::tie(b.address, b.name);
  });
  for (SectionRecord& section : listing.placed)
    std::sort(section.symbols.begin(), section.symbols.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  // Placement order is address order unless regions overlap.
  std::stable_sort(listing.placed.begin(), listing.placed.end(),
                   [](const SectionRecord& a, const SectionRecord& b) { return *a.address < *b.address; });
  return listing;
}

}  // namespace zeq::linker
