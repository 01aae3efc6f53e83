// The definitions table and the one walk over relocation entries.
#include "linker/mark_live.hpp"

#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/expected.hpp"

namespace zeq::linker {
namespace {

// Non-local definitions that live in a section, by name; the names point into
// the objects' string tables. The nodes come from an arena that lives as long
// as the table (one allocation per block of nodes rather than per name).
using Definitions = std::pmr::unordered_map<std::string_view, SectionKey>;

ElfResult<void> add_definitions(std::span<const Object> objects, Definitions& table) {
  std::size_t symbols = 0;
  for (const Object& object : objects) symbols += object.symbol_count;
  table.reserve(symbols);
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(object, i));
      if (is_local(symbol)) continue;
      const auto section = symbol_section(symbol);
      if (!section) continue;
      const std::string_view name = symbol_name(object, symbol);
      if (!is_definition(symbol, name)) continue;
      if (!table.emplace(name, SectionKey{object_index, *section}).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", name)));
    }
  }
  return {};
}

// Where a relocation entry of section `from` leads, if anywhere: the symbol's
// own section, else the definition of its name, else nowhere (an undefined
// name left to the externals).
ElfResult<std::optional<SectionKey>> target_of(const Object& object, SectionKey from, const Relocation& entry,
                                               const Definitions& table) {
  switch (entry.target.kind) {
    case TargetKind::None:
      return std::nullopt;
    case TargetKind::Section:
      return SectionKey{from.object, entry.target.index};
    case TargetKind::Symbol:
      break;
  }
  ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(object, entry.target.index));
  if (const auto section = symbol_section(symbol)) return SectionKey{from.object, *section};
  const auto found = table.find(symbol_name(object, symbol));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace

ElfResult<SectionSet> reachable_sections(std::span<const Object> objects, std::span<const std::string> root_symbols,
                                         Liveness* liveness) {
  std::pmr::monotonic_buffer_resource arena;
  Definitions table(&arena);
  ZEQ_TRY(add_definitions(objects, table));

  SectionSet retained;
  retained.flags.resize(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) retained.flags[i].assign(objects[i].section_count, 0);
  // The work list, and beside it, only when reasons are asked for, the reason
  // each entry would give its section.
  std::vector<SectionKey> stack;
  std::vector<LiveReason> why;
  if (liveness) {
    liveness->roots.clear();
    liveness->reasons.assign(objects.size(), {});
    for (std::size_t i = 0; i < objects.size(); ++i) liveness->reasons[i].resize(objects[i].section_count);
  }

  for (std::size_t i = 0; i < root_symbols.size(); ++i) {
    const auto found = table.find(root_symbols[i]);
    if (found == table.end())
      return std::unexpected(link_error(fmt::format("missing retained symbol {}", root_symbols[i])));
    stack.push_back(found->second);
    if (liveness) {
      liveness->roots.push_back(found->second);
      why.push_back(LiveReason{LiveKind::Root, i, {}, 0, 0});
    }
  }

  std::vector<Relocation> entries;
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    LiveReason reason;
    if (liveness) {
      reason = why.back();
      why.pop_back();
    }
    if (retained.contains(key)) continue;
    // Fetches the section's entries, which also fails on a section index the
    // object does not have, before the section goes in the set.
    const Object& object = objects[key.object];
    ZEQ_TRY(collect_relocations(object, key.section, entries));
    retained.flags[key.object][key.section] = 1;
    ++retained.count;
    if (liveness) liveness->reasons[key.object][key.section] = reason;

    for (const Relocation& entry : entries) {
      ZEQ_TRY_ASSIGN(const std::optional<SectionKey> target, target_of(object, key, entry, table));
      // A target already retained would only be dropped when taken off, so
      // it is not pushed at all.
      if (!target || retained.contains(*target)) continue;
      stack.push_back(*target);
      if (liveness)
        why.push_back(LiveReason{LiveKind::Reference, 0, key, entry.offset,
                                 entry.target.kind == TargetKind::Symbol ? entry.target.index : 0});
    }
  }
  return retained;
}

}  // namespace zeq::linker
