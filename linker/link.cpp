// link: parse, keep what the roots reach, place it, fill the image, build the
// symbol map, relocate, and cut the image into segments.
#include "linker/link.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "linker/placement.hpp"
#include "linker/relocation.hpp"
#include "support/event.hpp"

namespace zeq::linker {
namespace {

constexpr std::string_view TARGET = "zeq_elf";

using Definitions = std::unordered_map<std::string_view, SectionKey>;

// Non-local definitions that live in a section, by name.
ElfResult<Definitions> definitions(std::span<const Object> objects) {
  Definitions table;
  std::size_t symbols = 0;
  for (const Object& object : objects) symbols += object.symbol_count;
  table.reserve(symbols);
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      auto sym = symbol(object, i);
      if (!sym) return std::unexpected(sym.error());
      if (is_local(*sym) || !is_definition(*sym, {})) continue;
      auto section = symbol_section(*sym);
      if (!section) continue;
      auto name = symbol_name(object, *sym);
      if (!name) continue;
      if (!table.emplace(*name, SectionKey{object_index, *section}).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *name)));
    }
  }
  return table;
}

// Every named, placed definition and every global absolute symbol.
ElfResult<std::map<std::string, std::uint32_t>> symbol_map(std::span<const Object> objects,
                                                           std::span<const PlacedSection> placements,
                                                           const PlacementIndex& index) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      auto sym = symbol(object, i);
      if (!sym) return std::unexpected(sym.error());
      const bool absolute = is_absolute(*sym);
      auto name = symbol_name(object, *sym);
      if (!absolute && !is_definition(*sym, name ? *name : std::string_view{})) continue;
      if (!name || name->empty()) continue;
      if (absolute && is_local(*sym)) continue;
      std::uint32_t value = 0;
      if (absolute) {
        if (sym->value > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(link_error("absolute symbol value overflow"));
        value = static_cast<std::uint32_t>(sym->value);
      } else {
        auto section = symbol_section(*sym);
        if (!section) continue;
        auto placed = placement(placements, index, object_index, *section);
        if (!placed) continue;
        if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(sym->value), &value))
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

ElfResult<SectionSet> reachable_sections(std::span<const Object> objects,
                                         std::span<const std::string> root_symbols) {
  auto table = definitions(objects);
  if (!table) return std::unexpected(table.error());

  // A section is marked when it is first pushed, so the stack holds each
  // section at most once and the visited test is one flag per relocation entry;
  // the flags are one per section header, so their size is also the bounds check.
  std::vector<std::vector<std::uint8_t>> visited(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) visited[i].assign(objects[i].sections.size(), 0);
  std::vector<SectionKey> stack;
  auto visit = [&](SectionKey key) -> ElfResult<void> {
    if (key.object >= objects.size()) return std::unexpected(object_error("object index out of range"));
    if (key.section >= visited[key.object].size()) {
      auto header = section_header(objects[key.object], key.section);
      return std::unexpected(header ? object_error("section index out of range") : header.error());
    }
    std::uint8_t& seen = visited[key.object][key.section];
    if (!seen) {
      seen = 1;
      stack.push_back(key);
    }
    return {};
  };

  std::vector<SectionKey> roots;
  roots.reserve(root_symbols.size());
  for (const std::string& root : root_symbols) {
    auto found = table->find(root);
    if (found == table->end()) return std::unexpected(link_error(fmt::format("missing retained symbol {}", root)));
    roots.push_back(found->second);
  }
  for (const SectionKey& root : roots)
    if (auto pushed = visit(root); !pushed) return std::unexpected(pushed.error());

  SectionSet retained;
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    const Object& object = objects[key.object];
    retained.insert(key);
    auto entries = relocations(object, key.section);
    if (!entries) return std::unexpected(entries.error());
    for (const Relocation& entry : *entries) {
      ElfResult<void> pushed;
      switch (entry.target.kind) {
        case TargetKind::None:
          break;
        case TargetKind::Section:
          pushed = visit({key.object, entry.target.index});
          break;
        case TargetKind::Symbol: {
          auto sym = symbol(object, entry.target.index);
          if (!sym) return std::unexpected(sym.error());
          if (auto section = symbol_section(*sym)) {
            pushed = visit({key.object, *section});
            break;
          }
          auto name = symbol_name(object, *sym);
          if (!name) return std::unexpected(name.error());
          if (auto found = table->find(*name); found != table->end()) pushed = visit(found->second);
          break;
        }
      }
      if (!pushed) return std::unexpected(pushed.error());
    }
  }
  return retained;
}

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
    auto object = parse_object(buffer);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }

  std::vector<std::string> roots;
  roots.reserve(1 + options.retained_symbols.size());
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());

  auto retained = reachable_sections(parsed, roots);
  if (!retained) return std::unexpected(retained.error());
  if (events_enabled())
    log_event(Level::Debug, TARGET, "retained reachable sections", {{"sections", std::to_string(retained->size())}});

  auto regions = executable_regions(options.image_base, options.regions);
  if (!regions) return std::unexpected(regions.error());
  auto layout = place_sections(parsed, *retained, *regions);
  if (!layout) return std::unexpected(layout.error());
  const std::vector<PlacedSection>& placements = layout->placements;
  const PlacementIndex index = index_placements(placements);

  std::vector<std::uint8_t> bytes(layout->size, 0);
  for (const PlacedSection& placed : placements) {
    const Object& object = parsed[placed.object_index];
    auto header = section_header(object, placed.section_index);
    if (!header) return std::unexpected(header.error());
    if (header->type == SECTION_NOBITS) continue;
    auto contents = section_contents(object, placed.section_index);
    if (!contents) return std::unexpected(contents.error());
    if (contents->size() != placed.size) return std::unexpected(link_error("section data size mismatch"));
    if (auto copied = write(bytes, placed.offset, *contents); !copied) return std::unexpected(copied.error());
  }

  auto symbols = symbol_map(parsed, placements, index);
  if (!symbols) return std::unexpected(symbols.error());
  for (const auto& [name, value] : options.externals) (*symbols)[name] = value;
  if (events_enabled())
    log_event(Level::Debug, TARGET, "resolved linked symbols", {{"symbols", render_symbols(*symbols)}});

  if (auto relocated = relocate(bytes, parsed, placements, index, *symbols, options.image_base); !relocated)
    return std::unexpected(relocated.error());

  auto entry = symbols->find(options.entry_symbol);
  if (entry == symbols->end())
    return std::unexpected(link_error(fmt::format("missing entry symbol {}", options.entry_symbol)));

  LinkedImage image;
  image.base = options.image_base;
  image.entry = entry->second;
  image.bytes = std::move(bytes);
  image.segments = segments(placements);
  image.symbols = std::move(*symbols);
  if (events_enabled())
    log_event(Level::Debug, TARGET, "tile image linked",
              {{"bytes", std::to_string(image.bytes.size())},
               {"symbols", std::to_string(image.symbols.size())},
               {"entry", fmt::format("0x{:x}", image.entry)}});
  return image;
}

}  // namespace zeq::linker
