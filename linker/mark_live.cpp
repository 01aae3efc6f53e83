// The definitions table and the depth-first walk over relocation entries.
#include "linker/mark_live.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/expected.hpp"

namespace zeq::linker {
namespace {

// Non-local definitions that live in a section, by name. The names point into
// the objects' string tables.
using Definitions = std::unordered_map<std::string_view, SectionKey>;

ElfResult<Definitions> definitions(std::span<const Object> objects) {
  Definitions table;
  std::size_t symbols = 0;
  for (const Object& object : objects) symbols += object.symbol_count;
  table.reserve(symbols);
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const Object& object = objects[object_index];
    for (std::size_t i = 0; i < object.symbol_count; ++i) {
      ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(object, i));
      if (is_local(sym) || !is_definition(sym, {})) continue;
      const auto section = symbol_section(sym);
      if (!section) continue;
      const auto name = symbol_name(object, sym);
      if (!name) continue;
      if (!table.emplace(*name, SectionKey{object_index, *section}).second)
        return std::unexpected(link_error(fmt::format("duplicate symbol {}", *name)));
    }
  }
  return table;
}

}  // namespace

ElfResult<SectionSet> reachable_sections(std::span<const Object> objects,
                                         std::span<const std::string> root_symbols) {
  ZEQ_TRY_ASSIGN(const Definitions table, definitions(objects));

  // A section is marked when it is first pushed, so the stack holds each
  // section at most once and the visited test is one flag per relocation entry;
  // the flags are one per section header, so their size is also the bounds check.
  std::vector<std::vector<std::uint8_t>> visited(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) visited[i].assign(objects[i].sections.size(), 0);
  std::vector<SectionKey> stack;
  auto visit = [&](SectionKey key) -> ElfResult<void> {
    if (key.object >= objects.size()) return std::unexpected(object_error("object index out of range"));
    if (key.section >= visited[key.object].size()) {
      // The reader's own message when it has one.
      ZEQ_TRY(section_header(objects[key.object], key.section));
      return std::unexpected(object_error("section index out of range"));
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
    const auto found = table.find(root);
    if (found == table.end()) return std::unexpected(link_error(fmt::format("missing retained symbol {}", root)));
    roots.push_back(found->second);
  }
  for (const SectionKey& root : roots) ZEQ_TRY(visit(root));

  SectionSet retained;
  while (!stack.empty()) {
    const SectionKey key = stack.back();
    stack.pop_back();
    const Object& object = objects[key.object];
    retained.insert(key);
    ZEQ_TRY_ASSIGN(const std::vector<Relocation>& entries, relocations(object, key.section));
    for (const Relocation& entry : entries) {
      switch (entry.target.kind) {
        case TargetKind::None:
          break;
        case TargetKind::Section:
          ZEQ_TRY(visit({key.object, entry.target.index}));
          break;
        case TargetKind::Symbol: {
          ZEQ_TRY_ASSIGN(const Symbol& sym, read_symbol(object, entry.target.index));
          if (const auto section = symbol_section(sym)) {
            ZEQ_TRY(visit({key.object, *section}));
            break;
          }
          ZEQ_TRY_ASSIGN(const std::string_view name, symbol_name(object, sym));
          if (const auto found = table.find(name); found != table.end()) ZEQ_TRY(visit(found->second));
          break;
        }
      }
    }
  }
  return retained;
}

}  // namespace zeq::linker
