// Reachability: the sections the link keeps are those reachable from the root
// symbols through relocation entries, with non-local definitions resolving
// names across objects.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "linker/elf_error.hpp"
#include "linker/object.hpp"

namespace zeq::linker {

// One section of one input object: (object index, section index).
struct SectionKey {
  std::size_t object = 0;
  std::size_t section = 0;

  friend bool operator==(const SectionKey&, const SectionKey&) = default;
};

struct SectionKeyHash {
  std::size_t operator()(const SectionKey& key) const noexcept {
    return std::hash<std::size_t>{}(key.object * 0x9e3779b97f4a7c15ull ^ key.section);
  }
};

using SectionSet = std::unordered_set<SectionKey, SectionKeyHash>;

// The sections reachable from the root symbols through relocations, over the
// parsed objects in input order. Every root needs a non-local definition in a
// section ("missing retained symbol"); two non-local definitions of one name
// are "duplicate symbol".
ElfResult<SectionSet> reachable_sections(std::span<const Object> objects,
                                         std::span<const std::string> root_symbols);

}  // namespace zeq::linker
