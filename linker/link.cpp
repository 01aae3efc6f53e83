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

// Turns parsed ELF objects into one relocated LinkedImage. link runs the steps in a fixed order,
// since later ones use what earlier ones computed, and the first error ends it. The symbol tables
// form a list parallel to objects, which reachability, the symbol map, relocation and the record
// share. map_entry decides what a symbol contributes for both symbol_map and record_link, so the
// two follow one rule. The record is built last, on request, from results that are already final.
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
  // An unreadable symbol entry is an error, unlike an unreadable name, which just leaves the
  // symbol out.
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
  // The symbol's value is an offset into its section: a section placed at 0x4c100 and a value of
  // 0x20 give 0x4c120. A sum past 32 bits is an error.
  std::uint32_t value = 0;
  if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(sym.value), &value))
    return std::unexpected(link_error("symbol address overflow"));
  // Slot positions count from 1, so position 1 becomes index 0 of the placement list, which is how
  // record_link uses it.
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
      // emplace leaves an existing name alone and reports it, so two definitions of one name fail
      // even at equal values. Symbols that map_entry left out cannot clash.
      if (entry && !symbols.emplace(entry->name, entry->value).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", entry->name)));
    }
  }
  return symbols;
}

// Writes the map as one line for the debug log, in name order with decimal values: start at
// 0x4c000 becomes {"start": 311296}.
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

// Section labels come from each object's section name table, read once.
struct Labeler {
  // Borrowed, so the objects must outlive the labeler. names holds one table per object at the
  // same position.
  std::span<const Object> objects;
  std::vector<StringTable> names;

  explicit Labeler(std::span<const Object> inputs) : objects(inputs) {
    for (const Object& object : objects) names.push_back(section_names(object));
  }

  // Falls back to "?" when the object is out of range or the section's name cannot be read. The
  // range check guards both lists.
  SectionLabel operator()(SectionKey key) const {
    SectionLabel label{key.object, key.section, "?"};
    if (key.object < objects.size())
      if (const auto name = section_name(objects[key.object], names[key.object], key.section))
        label.name = std::string(*name);
    return label;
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

// position.index has two meanings. For a root it is a position in roots, where 0 is the entry
// symbol and the rest are retained symbols. For a section reached from another it is a symbol
// index in the referring object's table.
LiveLine live_line(const Labeler& label_of, std::span<const SymbolTable> tables, std::span<const std::string> roots,
                   const LivePosition& position) {
  LiveLine line;
  if (position.kind == LiveKind::Root) {
    line.by = position.index == 0 ? LiveBy::EntrySymbol : LiveBy::RetainedSymbol;
    line.symbol = position.index < roots.size() ? roots[position.index] : "?";
    return line;
  }
  line.by = LiveBy::ReachedFrom;
  line.from = label_of(position.from());
  line.offset = position.offset;
  // Index 0 is ELF's reserved null symbol, so there is no name to look up.
  if (position.index != 0 && position.from_object < tables.size())
    line.symbol = symbol_label(tables[position.from_object], position.index);
  return line;
}

// Fills in what the section header tells; callers add address, cause and symbols where they apply.
// The key must name an existing object, as it is used without a range check. ELF treats alignments
// 0 and 1 alike, so 0 is recorded as 1.
SectionLine section_line(const Labeler& label_of, SectionKey key) {
  const SectionHeader header = header_at(label_of.objects[key.object], key.section);
  return {label_of(key), header.size, header.addralign == 0 ? 1 : header.addralign, {}, {}, {}};
}

// The record of a link that succeeded, from what it computed: the roots, the
// walk's reasons, the placements and the symbol tables it read.
LinkRecord record_link(std::span<const Object> objects, std::span<const SymbolTable> tables,
                       std::span<const std::string> roots, const std::map<std::string, std::uint32_t>& externals,
                       std::vector<Region> regions, const Liveness& liveness, std::span<const PlacedSection> placements,
                       const PlacementIndex& index, const std::map<std::string, std::uint32_t>& symbols) {
  const Labeler label_of(objects);
  const SectionSet& retained = liveness.retained;
  // Spreads the flat list of reasons into a table, so that a section's cause is found by index.
  std::vector<std::vector<LivePosition>> positions(objects.size());  // [object][section]
  for (std::size_t i = 0; i < objects.size(); ++i) positions[i].resize(objects[i].section_count);
  for (const LiveSection& live : liveness.reasons) positions[live.object][live.section] = live.why;
  const auto live = [&](SectionKey key) {
    return live_line(label_of, tables, roots, positions[key.object][key.section]);
  };

  LinkRecord record;
  record.regions = std::move(regions);
  for (std::size_t i = 0; i < roots.size() && i < liveness.roots.size(); ++i)
    record.roots.push_back({roots[i], label_of(liveness.roots[i])});
  // Keeps record.retained in step with placements, the same section at the same position. The
  // symbol loop below relies on this to attach symbols by defined.placement, so sorting by address
  // has to wait until after it.
  for (const PlacedSection& placed : placements) {
    const SectionKey key{placed.object_index, placed.section_index};
    SectionLine section = section_line(label_of, key);
    section.address = placed.address;
    section.live = live(key);
    record.retained.push_back(std::move(section));
  }
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    const SymbolTable& symtab = tables[object_index];
    for (std::size_t i = 0; i < symtab.count; ++i) {
      // link has already run symbol_map over the same tables and would have stopped on an error,
      // so what is skipped here are symbols that make no entry.
      const auto entry = map_entry(symtab, object_index, i, index);
      if (!entry || !*entry) continue;
      const MapEntry& defined = **entry;
      SymbolLine symbol{std::string(defined.name), defined.value, defined.binding, std::nullopt};
      if (defined.placement) {
        const PlacedSection& placed = placements[*defined.placement];
        const SectionHeader header = header_at(objects[placed.object_index], placed.section_index);
        symbol.section = SymbolLine::Section{header.type, header.flags};
        record.retained[*defined.placement].symbols.emplace_back(symbol.name, symbol.address);
      }
      record.symbols.push_back(std::move(symbol));
    }
    for (std::size_t i = 0; i < object.section_count; ++i) {
      const SectionKey key{object_index, i};
      const SectionHeader header = header_at(object, i);
      // A retained section that is not loadable or is empty goes to not_placed with its cause. A
      // loadable, non-empty one that was not retained goes to discarded. A section that is neither
      // retained nor placeable is not listed.
      const bool placeable = is_loadable(header) && header.size != 0;
      if (retained.contains(key) && !placeable) {
        SectionLine section = section_line(label_of, key);
        section.live = live(key);
        record.not_placed.push_back(std::move(section));
      } else if (!retained.contains(key) && placeable) {
        record.discarded.push_back(section_line(label_of, key));
      }
    }
  }
  // An external takes the place of a definition of its name, as in the symbol map.
  for (const auto& [name, value] : externals) {
    std::erase_if(record.symbols, [&](const SymbolLine& symbol) { return symbol.name == name; });
    // symbols already has the externals laid over it, so this finds the external's value.
    if (const auto external = symbols.find(name); external != symbols.end())
      record.symbols.push_back({name, external->second, BINDING_GLOBAL, std::nullopt});
  }
  // The name breaks ties, so symbols at one address come in a fixed order.
  std::sort(record.symbols.begin(), record.symbols.end(), [](const SymbolLine& a, const SymbolLine& b) {
    return std::tie(a.address, a.name) < std::tie(b.address, b.name);
  });
  for (SectionLine& section : record.retained)
    std::sort(section.symbols.begin(), section.symbols.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  // Placement order is address order unless regions overlap.
  std::stable_sort(record.retained.begin(), record.retained.end(),
                   [](const SectionLine& a, const SectionLine& b) { return *a.address < *b.address; });
  return record;
}

}  // namespace

ElfResult<LinkedImage> link(std::span<const Object> objects, const LinkOptions& options) {
  if (events_enabled())
    log_event(Level::Debug, TARGET, "linking tile image",
              {{"objects", std::to_string(objects.size())},
               {"relocation_base", fmt::format("0x{:x}", options.image_base)},
               {"regions", render_regions(options.regions)},
               {"entry", options.entry_symbol}});
  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  // The entry symbol must stay first: live_line takes root 0 as the entry.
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
  ZEQ_TRY_ASSIGN(Liveness liveness, reachable_sections(objects, tables, roots, options.recording));
  if (events_enabled())
    log_event(Level::Debug, TARGET, "retained reachable sections",
              {{"sections", std::to_string(liveness.retained.size())}});

  ZEQ_TRY_ASSIGN(std::vector<Region> regions, executable_regions(options.image_base, options.regions));
  ZEQ_TRY_ASSIGN(Layout layout, place_sections(objects, liveness.retained, regions));
  // A reference into layout, which therefore has to live until the record is built.
  const std::vector<PlacedSection>& placements = layout.placements;
  const PlacementIndex index = index_placements(placements);

  // Starts as zeros, so alignment gaps and NOBITS sections, which have no bytes to copy, need no
  // write.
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
    // The bytes delivered are checked as well as the size announced, because the write must fill
    // exactly the room that was placed.
    if (contents.size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    ZEQ_TRY(write(bytes, placed.offset, contents));
  }

  ZEQ_TRY_ASSIGN(auto symbols, symbol_map(tables, index));
  // Duplicates among the objects were caught above, so here an external replaces a definition of
  // its name without an error. Relocation and the entry lookup come later and see the external's
  // value.
  for (const auto& [name, value] : options.externals) symbols[name] = value;
  if (events_enabled())
    log_event(Level::Debug, TARGET, "resolved linked symbols", {{"symbols", render_symbols(symbols)}});

  // Patches the image bytes in place, so the section contents must be copied and the symbol map
  // final before this.
  ZEQ_TRY(relocate(bytes, objects, tables, liveness, placements, index, symbols, options.image_base));
  liveness.relocation_tables = {};  // applied; the record keeps why sections are live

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
  // regions can be moved now that placement is done with it. symbols has been moved into the
  // image, so the record reads it from there.
  if (options.recording == Recording::On)
    image.record = record_link(objects, tables, roots, options.externals, std::move(regions), liveness, placements,
                               index, image.symbols);
  return image;
}

}  // namespace zeq::linker
