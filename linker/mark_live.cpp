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

// A section in 8 bytes, or nowhere. The definitions table and the targets
// below hold one per symbol, and on large objects their size decides how much
// of them the cache keeps.
// 32 bits hold both indices: ELF32 section indices are 32-bit, and the
// objects are parsed buffers in memory, far fewer than 2^32 - 2.
struct Target {
  static constexpr std::uint32_t NOWHERE = 0xFFFFFFFF;
  // A symbol without a section whose name cannot be read: an error only for
  // an entry that names it.
  static constexpr std::uint32_t UNNAMED = 0xFFFFFFFE;
  std::uint32_t object = NOWHERE;
  std::uint32_t section = 0;
};

Target as_target(SectionKey key) {
  return Target{static_cast<std::uint32_t>(key.object), static_cast<std::uint32_t>(key.section)};
}

SectionKey as_key(Target target) { return SectionKey{target.object, target.section}; }

// Non-local definitions that live in a section, by name; the names point into
// the symbol tables' string tables. The nodes come from an arena that lives as
// long as the table (one allocation per block of nodes rather than per name).
using Definitions = std::pmr::unordered_map<std::string_view, Target>;

// A symbol whose name cannot be read is skipped.
ElfResult<void> add_definitions(std::span<const SymbolTable> tables, Definitions& table) {
  std::size_t symbols = 0;
  for (const SymbolTable& symtab : tables) symbols += symtab.count;
  table.reserve(symbols);
  for (std::size_t object_index = 0; object_index < tables.size(); ++object_index) {
    const SymbolTable& symtab = tables[object_index];
    for (std::size_t i = 0; i < symtab.count; ++i) {
      ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(symtab, i));
      if (is_local(symbol)) continue;
      const auto section = symbol_section(symbol);
      if (!section) continue;
      const auto name = symbol_name(symtab, i, symbol);
      if (!name || !is_definition(symbol, *name)) continue;
      if (!table.emplace(*name, as_target(SectionKey{object_index, *section})).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *name)));
    }
  }
  return {};
}

// Where each symbol of one object leads, by symbol index: the symbol's own
// section, else the definition of its name, else nowhere (an undefined name
// left to the externals). Resolved once per symbol, in symbol-table order, so
// that the walk reads one 8-byte record per relocation entry instead of the
// symbol entry, its extended index and perhaps a name lookup, at random
// places of tables that outgrow the cache on large objects.
using Targets = std::vector<Target>;

ElfResult<Targets> symbol_targets(const SymbolTable& symtab, std::size_t object_index, const Definitions& table) {
  Targets targets(symtab.count);
  for (std::size_t i = 0; i < symtab.count; ++i) {
    ZEQ_TRY_ASSIGN(const Symbol symbol, read_symbol(symtab, i));
    if (const auto section = symbol_section(symbol)) {
      targets[i] = as_target(SectionKey{object_index, *section});
    } else if (const auto name = symbol_name(symtab, i, symbol); !name) {
      targets[i].object = Target::UNNAMED;
    } else if (const auto found = table.find(*name); found != table.end()) {
      targets[i] = found->second;
    }
  }
  return targets;
}

[[gnu::cold]] ElfError unnamed_error(const SymbolTable& symtab, std::size_t index) {
  const auto symbol = read_symbol(symtab, index);
  if (!symbol) return symbol.error();
  const auto name = symbol_name(symtab, index, *symbol);
  if (!name) return name.error();
  return object_error(fmt::format("symbol {}: name cannot be read", index));
}

// Where a relocation entry of section `from` leads, if anywhere.
ElfResult<std::optional<SectionKey>> target_of(const SymbolTable& symtab, SectionKey from, const Relocation& entry,
                                               const Targets& targets) {
  switch (entry.target.kind) {
    case TargetKind::None:
      return std::nullopt;
    case TargetKind::Section:
      return SectionKey{from.object, entry.target.index};
    case TargetKind::Symbol:
      break;
  }
  ZEQ_TRY(check_symbol_index(symtab, entry.target.index));
  const Target found = targets[entry.target.index];
  if (found.object == Target::NOWHERE) return std::nullopt;
  if (found.object == Target::UNNAMED) [[unlikely]]
    return std::unexpected(unnamed_error(symtab, entry.target.index));
  return as_key(found);
}

}  // namespace

ElfResult<Liveness> reachable_sections(std::span<const Object> objects, std::span<const SymbolTable> symbols,
                                       std::span<const std::string> root_symbols, Recording recording) {
  std::pmr::monotonic_buffer_resource arena;
  Definitions table(&arena);
  ZEQ_TRY(add_definitions(symbols, table));
  std::vector<Targets> targets(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    ZEQ_TRY_ASSIGN(targets[i], symbol_targets(symbols[i], i, table));
  }

  Liveness live;
  SectionSet& retained = live.retained;
  retained.flags.resize(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) retained.flags[i].assign(objects[i].section_count, 0);
  // The work list: each section, and when recording, beside it the reason it
  // would be live for (a link that records nothing pushes 8 bytes an entry).
  std::vector<Target> stack;
  std::vector<LivePosition> why;
  const bool record = recording == Recording::On;

  for (std::size_t i = 0; i < root_symbols.size(); ++i) {
    const auto found = table.find(root_symbols[i]);
    if (found == table.end())
      return std::unexpected(link_error(fmt::format("missing retained symbol {}", root_symbols[i])));
    live.roots.push_back(as_key(found->second));
    stack.push_back(found->second);
    if (record) why.push_back(LivePosition{0, 0, 0, static_cast<std::uint32_t>(i), LiveKind::Root});
  }

  live.relocation_tables.resize(objects.size());
  std::vector<Relocation> entries;
  while (!stack.empty()) {
    const Target next = stack.back();
    stack.pop_back();
    LivePosition reason;
    if (record) {
      reason = why.back();
      why.pop_back();
    }
    const SectionKey key = as_key(next);
    if (retained.contains(key)) continue;
    // Reads the section's entries, which also fails on a section index the
    // object does not have, before the section goes in the set.
    entries.clear();
    ZEQ_TRY(read_relocations(objects[key.object], key.section, live.relocation_tables[key.object], entries));
    retained.flags[key.object][key.section] = 1;
    ++retained.count;
    if (record) live.reasons.push_back({next.object, next.section, reason});

    for (const Relocation& entry : entries) {
      ZEQ_TRY_ASSIGN(const std::optional<SectionKey> target,
                     target_of(symbols[key.object], key, entry, targets[key.object]));
      // A target already retained would only be dropped when taken off, so
      // it is not pushed at all.
      if (!target || retained.contains(*target)) continue;
      stack.push_back(as_target(*target));
      if (!record) continue;
      const std::uint32_t symbol =
          entry.target.kind == TargetKind::Symbol ? static_cast<std::uint32_t>(entry.target.index) : 0;
      why.push_back(LivePosition{entry.offset, next.object, next.section, symbol, LiveKind::Reference});
    }
  }
  return live;
}

}  // namespace zeq::linker
