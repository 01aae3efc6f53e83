// Relocation values and the encodings of the tile processor's relocation
// types 0 to 17. None is relative to the patched location: they are absolute
// values, values scaled down by a power of two, or word offsets from the
// image base B.
#include "linker/relocation.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace zeq::linker {
namespace {

// Every range and alignment check of the encodings goes through here, so the
// message always names the type and the value that failed.
ElfResult<void> require(bool ok, std::uint32_t type, std::uint64_t shown) {
  if (ok) return {};
  return std::unexpected(link_error(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
}

ElfResult<void> write_u16(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  return write(image, offset, bytes);
}

ElfResult<void> write_u32(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return write(image, offset, bytes);
}

// Replaces the low `bits` bits of the word at `offset` by `field`.
ElfResult<void> patch_field(std::span<std::uint8_t> image, std::size_t offset, unsigned bits, std::uint64_t field) {
  auto word = read_u32(image, offset);
  if (!word) return std::unexpected(word.error());
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  return write_u32(image, offset, (*word & ~mask) | (static_cast<std::uint32_t>(field) & mask));
}

// Types 2, 6, 14, 15, 16: a 16-bit field holding V >> S (V already made
// base-relative for type 6).
ElfResult<void> scaled16(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                         std::uint64_t value, unsigned shift) {
  const std::uint64_t low = (std::uint64_t{1} << shift) - 1;
  if (auto ok = require((value & low) == 0, type, value); !ok) return ok;
  const std::uint64_t word = value >> shift;
  if (auto ok = require(word <= 0xFFFF, type, word); !ok) return ok;
  return write_u16(image, offset, word);
}

ElfError unknown(std::uint32_t type) { return link_error(fmt::format("unknown Orvanne relocation {}", type)); }

}  // namespace

ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (offset > image.size() || image.size() - offset < 4)
    return std::unexpected(link_error("relocation outside section"));
  return std::uint32_t{image[offset]} | std::uint32_t{image[offset + 1]} << 8 |
         std::uint32_t{image[offset + 2]} << 16 | std::uint32_t{image[offset + 3]} << 24;
}

ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > image.size() || image.size() - offset < bytes.size())
    return std::unexpected(link_error("relocation outside section"));
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                                 std::uint64_t value, std::uint32_t base) {
  const std::uint64_t V = value;
  const std::uint64_t B = base;
  switch (type) {
    case 0:
      return {};
    case 1: {
      if (auto ok = require(V <= 0xFF && offset < image.size(), type, V); !ok) return ok;
      image[offset] = static_cast<std::uint8_t>(V);
      return {};
    }
    case 2:
      return scaled16(image, offset, type, V, 0);
    case 3: {
      if (auto ok = require(V < (std::uint64_t{1} << 20), type, V); !ok) return ok;
      return patch_field(image, offset, 20, V);
    }
    case 4: {
      if (auto ok = require(V <= 0xFFFFFFFF, type, V); !ok) return ok;
      return write_u32(image, offset, static_cast<std::uint32_t>(V));
    }
    case 5: {
      std::uint8_t bytes[8];
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(V >> (8 * i));
      return write(image, offset, bytes);
    }
    case 6: {
      if (auto ok = require(V >= B, type, V); !ok) return ok;
      return scaled16(image, offset, type, V - B, 2);
    }
    case 7:
    case 8: {
      const unsigned bits = type == 7 ? 18 : 19;
      if (auto ok = require(V % 4 == 0, type, V); !ok) return ok;
      const std::uint64_t W = V / 4;
      if (auto ok = require(W < (std::uint64_t{1} << bits), type, W); !ok) return ok;
      return patch_field(image, offset, bits, W);
    }
    case 9: {
      if (auto ok = require(V % 4 == 0, type, V); !ok) return ok;
      if (auto ok = require(V >= B, type, V); !ok) return ok;
      const std::uint64_t W = (V - B) >> 2;
      if (auto ok = require(W <= 0xFFFF, type, W); !ok) return ok;
      auto word = read_u32(image, offset);
      if (!word) return std::unexpected(word.error());
      const std::uint32_t field = static_cast<std::uint32_t>((W & 0xFFF) | ((W >> 12) & 0xF) << 16);
      return write_u32(image, offset, (*word & 0xFFF0F000u) | field);
    }
    case 14:
      return scaled16(image, offset, type, V, 3);
    case 15:
      return scaled16(image, offset, type, V, 4);
    case 16:
      return scaled16(image, offset, type, V, 5);
    case 17: {
      if (auto ok = require(V < (std::uint64_t{1} << 21), type, V); !ok) return ok;
      return patch_field(image, offset, 21, V);
    }
    default:
      return std::unexpected(unknown(type));
  }
}

ElfResult<std::int64_t> target_address(const Object& object, std::size_t object_index, const Relocation& entry,
                                       std::span<const PlacedSection> placements, const PlacementIndex& index,
                                       const std::map<std::string, std::uint32_t>& symbols) {
  switch (entry.target.kind) {
    case TargetKind::None:
      return std::unexpected(link_error("unsupported relocation target Absolute"));
    case TargetKind::Section: {
      auto placed = placement(placements, index, object_index, entry.target.index);
      if (!placed) return std::unexpected(placed.error());
      return std::int64_t{placed->address};
    }
    case TargetKind::Symbol:
      break;
  }
  auto sym = symbol(object, entry.target.index);
  if (!sym) return std::unexpected(sym.error());
  if (is_undefined(*sym)) {
    auto name = symbol_name(object, *sym);
    if (!name) return std::unexpected(name.error());
    auto found = symbols.find(std::string(*name));
    if (found == symbols.end()) return std::unexpected(link_error(fmt::format("undefined symbol {}", *name)));
    return std::int64_t{found->second};
  }
  if (is_absolute(*sym)) {
    if (sym->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(link_error("relocation symbol value overflow"));
    return static_cast<std::int64_t>(sym->value);
  }
  auto section = symbol_section(*sym);
  if (!section) return std::unexpected(link_error("relocation symbol has no section"));
  auto placed = placement(placements, index, object_index, *section);
  if (!placed) return std::unexpected(placed.error());
  std::int64_t address = 0;
  if (sym->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(std::int64_t{placed->address}, static_cast<std::int64_t>(sym->value), &address))
    return std::unexpected(link_error("relocation symbol value overflow"));
  return address;
}

ElfResult<void> relocate_entry(std::span<std::uint8_t> image, const Object& object, const PlacedSection& placed,
                               const Relocation& entry, std::span<const PlacedSection> placements,
                               const PlacementIndex& index, const std::map<std::string, std::uint32_t>& symbols,
                               std::uint32_t base) {
  auto S = target_address(object, placed.object_index, entry, placements, index, symbols);
  if (!S) return std::unexpected(S.error());
  std::int64_t V = 0;
  if (__builtin_add_overflow(*S, entry.addend, &V)) return std::unexpected(link_error("relocation value overflow"));
  if (V < 0) return std::unexpected(link_error("negative relocation value"));
  std::size_t location = 0;
  if (entry.offset > std::numeric_limits<std::size_t>::max() ||
      __builtin_add_overflow(placed.offset, static_cast<std::size_t>(entry.offset), &location))
    return std::unexpected(link_error("relocation offset overflow"));
  if (!entry.type) return std::unexpected(link_error("non-ELF relocation"));
  return apply_relocation(image, location, *entry.type, static_cast<std::uint64_t>(V), base);
}

ElfResult<void> relocate(std::span<std::uint8_t> image, std::span<const Object> objects,
                         std::span<const PlacedSection> placements, const PlacementIndex& index,
                         const std::map<std::string, std::uint32_t>& symbols, std::uint32_t base) {
  // The placement list is already in object order, then section-header order,
  // with each section at most once.
  for (const PlacedSection& placed : placements) {
    if (placed.object_index >= objects.size()) return std::unexpected(link_error("placement names no object"));
    const Object& object = objects[placed.object_index];
    auto entries = relocations(object, placed.section_index);
    if (!entries) return std::unexpected(entries.error());
    for (const Relocation& entry : *entries) {
      auto applied = relocate_entry(image, object, placed, entry, placements, index, symbols, base);
      if (!applied) return applied;
    }
  }
  return {};
}

}  // namespace zeq::linker
