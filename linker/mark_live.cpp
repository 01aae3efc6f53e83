// The definitions table and the walk over relocation entries.
#include "linker/mark_live.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/expected.hpp"

namespace zeq::linker {
namespace {

// Names to sections, by open addressing: a power-of-two array of slots, each
// 0 when free, else the position of its entry plus one above 16 bits of the
// name's hash, so that a probe reads only the slot array unless the hash bits
// agree. Every non-local definition goes in, so with large inputs a
// node-per-name hash map spent its time allocating and missing the cache.
struct NameTable {
  std::vector<std::uint64_t> slots;
  std::vector<std::pair<std::string_view, SectionKey>> entries;
};

constexpr unsigned TAG_BITS = 16;
constexpr std::uint64_t TAG_MASK = (std::uint64_t{1} << TAG_BITS) - 1;

NameTable name_table(std::size_t capacity) {
  NameTable table;
  std::size_t size = 16;
  while (size / 2 < capacity) size *= 2;  // at most half full
  table.slots.assign(size, 0);
  table.entries.reserve(capacity);
  return table;
}

// The slot that holds `name`, or the free one where it would go.
template <typename Table>
auto& slot_for(Table& table, std::string_view name, std::size_t hash) {
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    auto& slot = table.slots[at];
    if (slot == 0 || ((slot & TAG_MASK) == (hash & TAG_MASK) && table.entries[(slot >> TAG_BITS) - 1].first == name))
      return slot;
  }
}

// False when the name is there already. The table never fills: its capacity
// counts every symbol.
bool insert(NameTable& table, std::string_view name, std::size_t hash, SectionKey key) {
  std::uint64_t& slot = slot_for(table, name, hash);
  if (slot != 0) return false;
  table.entries.emplace_back(name, key);
  slot = std::uint64_t{table.entries.size()} << TAG_BITS | (hash & TAG_MASK);
  return true;
}

std::optional<SectionKey> find(const NameTable& table, std::string_view name) {
  const std::uint64_t slot = slot_for(table, name, std::hash<std::string_view>{}(name));
  if (slot == 0) return std::nullopt;
  return table.entries[(slot >> TAG_BITS) - 1].second;
}

// Non-local definitions that live in a section, by name (the names point
// into the objects' string tables); and, since building it reads every
// symbol anyway, the section of each symbol that has one.
struct Definitions {
  NameTable by_name;
  // [object][symbol]: the symbol's section, 0 when it has none (no symbol
  // lives in section 0). Relocation entries look their target up here, a
  // table small enough to stay in cache, instead of in the symbol table.
  std::vector<std::vector<std::uint32_t>> sections;
};

ElfResult<Definitions> definitions(std::span<const Object> objects) {
  std::size_t symbols = 0;
  for (const Object& object : objects) symbols += object.symbol_count;
  Definitions table{name_table(symbols), {}};
  table.sections.resize(objects.size());
  // Definitions go in a batch at a time, each name hashed and its slot
  // prefetched on the way in, so that the slot reads of a batch, which miss
  // the cache in large tables, overlap instead of waiting on one another.
  struct Pending {
    std::string_view name;
    std::size_t hash = 0;
    SectionKey key;
  };
  constexpr std::size_t BATCH = 16;
  std::array<Pending, BATCH> batch;
  std::size_t pending = 0;
  auto insert_pending = [&]() -> ElfResult<void> {
    for (std::size_t k = 0; k < pending; ++k)
      if (!insert(table.by_name, batch[k].name, batch[k].hash, batch[k].key))
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", batch[k].name)));
    pending = 0;
    return {};
  };
  const std::size_t mask = table.by_name.slots.size() - 1;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    std::vector<std::uint32_t>& sections = table.sections[object_index];
    sections.assign(object.symbol_count, 0);
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      const auto sym = read_symbol(object, i);
      if (!sym) {
        ZEQ_TRY(insert_pending());  // a duplicate before it comes first
        return std::unexpected(sym.error());
      }
      const auto section = symbol_section(*sym);
      if (!section) continue;
      sections[i] = static_cast<std::uint32_t>(*section);  // a 16-bit index or an extended 32-bit one
      if (is_local(*sym) || !is_definition(*sym, {})) continue;
      const auto name = symbol_name(object, *sym);
      if (!name) continue;
      const std::size_t hash = std::hash<std::string_view>{}(*name);
      __builtin_prefetch(&table.by_name.slots[hash & mask]);
      batch[pending++] = {*name, hash, SectionKey{object_index, *section}};
      if (pending == BATCH) ZEQ_TRY(insert_pending());
    }
  }
  ZEQ_TRY(insert_pending());
  return table;
}

// How the walk takes sections off its work list. The retained set does not
// depend on it; the first error met, and the reasons, do.
enum class Order {
  // Level by level from the roots, each level in (object, section) order, so
  // that the relocation tables, which lie in the file in section order, are
  // read mostly front to back where a depth-first walk jumps about the file.
  Levels,
  // Last pushed first: the order that defines which error a damaged object
  // reports.
  DepthFirst,
};

ElfResult<SectionSet> walk(std::span<const Object> objects, const Definitions& table,
                           std::span<const SectionKey> roots, Order order,
                           std::vector<std::vector<LiveReason>>* reasons) {
  // A section is marked when it is first pushed, so the work list holds each
  // section at most once and the visited test is one flag per relocation entry;
  // the flags are one per section header, so their size is also the bounds
  // check. Every pushed section is taken off, so on success the marks are the
  // retained set.
  SectionSet retained;
  retained.flags.resize(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) retained.flags[i].assign(objects[i].section_count, 0);
  if (reasons) {
    reasons->assign(objects.size(), {});
    for (std::size_t i = 0; i < objects.size(); ++i) (*reasons)[i].resize(objects[i].section_count);
  }
  std::vector<SectionKey> pushed;
  // `why` makes the reason, only when reasons are kept and `key` is new.
  auto visit = [&](SectionKey key, auto why) -> ElfResult<void> {
    if (key.object >= objects.size()) return std::unexpected(object_error("object index out of range"));
    if (key.section >= retained.flags[key.object].size()) {
      // The reader's own message when it has one.
      ZEQ_TRY(section_header(objects[key.object], key.section));
      return std::unexpected(object_error("section index out of range"));
    }
    std::uint8_t& seen = retained.flags[key.object][key.section];
    if (!seen) {
      seen = 1;
      ++retained.count;
      pushed.push_back(key);
      if (reasons) (*reasons)[key.object][key.section] = why();
    }
    return {};
  };

  std::vector<Relocation> entries;
  // Visits the target of every relocation entry of the live section `key`.
  auto follow = [&](SectionKey key) -> ElfResult<void> {
    const Object& object = objects[key.object];
    const std::vector<std::uint32_t>& sections = table.sections[key.object];
    ZEQ_TRY(collect_relocations(object, key.section, entries));
    for (const Relocation& entry : entries) {
      auto why = [&] {
        return LiveReason{LiveKind::Reference, 0, key, entry.offset,
                          entry.target.kind == TargetKind::Symbol ? entry.target.index : 0};
      };
      switch (entry.target.kind) {
        case TargetKind::None:
          break;
        case TargetKind::Section:
          ZEQ_TRY(visit({key.object, entry.target.index}, why));
          break;
        case TargetKind::Symbol: {
          if (entry.target.index < sections.size() && sections[entry.target.index] != 0) {
            ZEQ_TRY(visit({key.object, sections[entry.target.index]}, why));
            break;
          }
          // Out of range (the reader reports it), or no section: resolve by name.
          ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(object, entry.target.index));
          if (const auto section = symbol_section(sym)) {
            ZEQ_TRY(visit({key.object, *section}, why));
            break;
          }
          ZEQ_TRY_ASSIGN(const std::string_view name, symbol_name(object, sym));
          if (const auto found = find(table.by_name, name)) ZEQ_TRY(visit(*found, why));
          break;
        }
      }
    }
    return {};
  };

  for (std::size_t i = 0; i < roots.size(); ++i)
    ZEQ_TRY(visit(roots[i], [&] { return LiveReason{LiveKind::Root, i, {}, 0, 0}; }));
  if (order == Order::DepthFirst) {
    while (!pushed.empty()) {
      const SectionKey key = pushed.back();
      pushed.pop_back();
      ZEQ_TRY(follow(key));
    }
    return retained;
  }
  std::vector<SectionKey> level;
  while (!pushed.empty()) {
    level.swap(pushed);
    pushed.clear();
    std::sort(level.begin(), level.end(), [](SectionKey a, SectionKey b) {
      return a.object != b.object ? a.object < b.object : a.section < b.section;
    });
    for (const SectionKey key : level) ZEQ_TRY(follow(key));
  }
  return retained;
}

}  // namespace

ElfResult<SectionSet> reachable_sections(std::span<const Object> objects, std::span<const std::string> root_symbols,
                                         Liveness* liveness) {
  ZEQ_TRY_ASSIGN(const Definitions table, definitions(objects));
  std::vector<SectionKey> roots;
  roots.reserve(root_symbols.size());
  for (const std::string& root : root_symbols) {
    const auto found = find(table.by_name, root);
    if (!found) return std::unexpected(link_error(fmt::format("missing retained symbol {}", root)));
    roots.push_back(*found);
  }
  // Both orders meet an error exactly when some retained section has one, so
  // the depth-first walk runs only to name the error a damaged object gives.
  if (liveness) liveness->roots = roots;
  auto retained = walk(objects, table, roots, Order::Levels, liveness ? &liveness->reasons : nullptr);
  if (retained) return retained;
  return walk(objects, table, roots, Order::DepthFirst, nullptr);
}

}  // namespace zeq::linker
