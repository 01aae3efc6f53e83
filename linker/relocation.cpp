// Relocation values and the encodings of the tile processor's relocation
// types 0 to 17. None is relative to the patched location: they are absolute
// values, values scaled down by a power of two, or word offsets from the
// image base B. Values are named as in the processor's relocation table: S
// the target address, A the addend, V = S + A, B the image base, D = V - B
// and W the word count a field holds.
#include "linker/relocation.hpp"

#include <concepts>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::linker {
namespace {

using zeq21::RelocationType;

// `shown` is whichever quantity failed its check, so the message can print V, D or the already
// scaled W.
[[gnu::cold]] ElfError unrepresentable(RelocationType type, std::uint64_t shown) {
  return link_error(fmt::format("unrepresentable relocation type {} value 0x{:x}", zeq21::number(type), shown));
}

// Every range and alignment check of the encodings goes through here, so the
// message always names the type and the value that failed.
ElfResult<void> require(bool ok, RelocationType type, std::uint64_t shown) {
  if (ok) [[likely]]
    return {};
  return std::unexpected(unrepresentable(type, shown));
}

// Shared by relocation_type, for numbers read from an object, and by the fall-through at the end
// of apply_relocation, so both give the same message.
[[gnu::cold]] ElfError unknown(std::uint32_t type) {
  return link_error(fmt::format("unknown Orvanne relocation {}", type));
}

// Out of line so that relocation_type stays small enough to inline into the
// per-entry path.
[[gnu::cold, gnu::noinline]] ElfResult<RelocationType> unknown_type(std::uint32_t stored) {
  return std::unexpected(unknown(stored));
}

// Serialises into a local buffer first and hands the bytes to write, so the value is
// bounds-checked as a whole and `offset` needs no alignment.
template <std::unsigned_integral T>
ElfResult<void> write_le(std::span<std::uint8_t> image, std::size_t offset, T value) {
  std::uint8_t bytes[sizeof(T)];
  store_le<T>(bytes, value);
  return write(image, offset, bytes);
}

// Replaces the low `bits` bits of the word at `offset` by `field`.
ElfResult<void> patch_field(std::span<std::uint8_t> image, std::size_t offset, unsigned bits, std::uint64_t field) {
  // The whole four-byte word must lie inside the image, even though fewer than 32 bits of it
  // change.
  ZEQ_TRY_ASSIGN(const std::uint32_t word, read_u32(image, offset));
  // `bits` must stay below 32 for the shift to be defined; the callers pass 18 to 21. With 20 bits
  // the mask is 0xFFFFF, so field 0x54321 turns the word 0xABC12345 into 0xABC54321.
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  return write_le<std::uint32_t>(image, offset, (word & ~mask) | (static_cast<std::uint32_t>(field) & mask));
}

// The 16-bit scaled types: a 16-bit field holding `value` >> `shift` (V, or D
// for the base-relative type), whose low `shift` bits must be clear.
ElfResult<void> scaled16(std::span<std::uint8_t> image, std::size_t offset, RelocationType type, std::uint64_t value,
                         unsigned shift) {
  // A shift of 0 gives an empty mask, so the unscaled 16-bit type passes this check with any
  // value. With shift 3, 0x50008 has its low three bits clear and is stored as 0xA001.
  const std::uint64_t low = (std::uint64_t{1} << shift) - 1;
  ZEQ_TRY(require((value & low) == 0, type, value));
  const std::uint64_t W = value >> shift;
  // The range is checked after scaling and the message shows W: with shift 4, value 0x100000 fails
  // as 0x10000.
  ZEQ_TRY(require(W <= 0xFFFF, type, W));
  return write_le<std::uint16_t>(image, offset, static_cast<std::uint16_t>(W));
}

}  // namespace

ElfResult<RelocationType> relocation_type(std::uint32_t stored) {
  // The numbering has a gap between these two types. Both the gap and the upper end must be
  // refused before the cast below, which would accept any number.
  const bool reserved =
      stored > zeq21::number(RelocationType::BaseWordSplit16) && stored < zeq21::number(RelocationType::Scaled8By16);
  if (reserved || stored > zeq21::number(RelocationType::Field21)) [[unlikely]]
    return unknown_type(stored);
  return static_cast<RelocationType>(stored);
}

ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  // Testing `offset` against the size first keeps the unsigned subtraction from wrapping. In a
  // 10-byte image offset 6 passes and offset 7 fails, with only 3 bytes left.
  if (offset > image.size() || image.size() - offset < 4)
    return std::unexpected(link_error("relocation outside section"));
  return load_le32(image.data() + offset);
}

ElfResult<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > image.size() || image.size() - offset < bytes.size())
    return std::unexpected(link_error("relocation outside section"));
  // An empty span may hold a null pointer, which memcpy does not allow even for a length of zero.
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

// Each case finishes its checks before it stores anything, so an entry that fails leaves the image
// as it was.
ElfResult<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, RelocationType type,
                                 std::uint64_t value, std::uint32_t base) {
  const std::uint64_t V = value;
  const std::uint64_t B = base;
  switch (type) {
    case RelocationType::None:
      // Returns before `offset` is looked at, so an entry of this type is accepted wherever it
      // points.
      return {};
    case RelocationType::Absolute8:
      // The byte is stored directly and not through write, so the bounds check on `offset` has to
      // be made here.
      ZEQ_TRY(require(V <= 0xFF && offset < image.size(), type, V));
      image[offset] = static_cast<std::uint8_t>(V);
      return {};
    case RelocationType::Absolute16:
      return scaled16(image, offset, type, V, 0);
    case RelocationType::Field20:
      ZEQ_TRY(require(V < (std::uint64_t{1} << 20), type, V));
      return patch_field(image, offset, 20, V);
    case RelocationType::Absolute32:
      ZEQ_TRY(require(V <= 0xFFFFFFFF, type, V));
      return write_le<std::uint32_t>(image, offset, static_cast<std::uint32_t>(V));
    case RelocationType::Absolute64:
      // Any 64-bit V fits the field, so only the bounds check in write can fail.
      return write_le<std::uint64_t>(image, offset, V);
    case RelocationType::BaseWord16: {
      // Must come before the subtraction, which is unsigned and would wrap for a target below the
      // base. The alignment check in scaled16 then applies to D: V 0x50010 with B 0x50000 gives D
      // 0x10 and a stored 4.
      ZEQ_TRY(require(V >= B, type, V));
      const std::uint64_t D = V - B;
      return scaled16(image, offset, type, D, 2);
    }
    case RelocationType::WordField18:
    case RelocationType::WordField19: {
      // Both types hold V / 4 counted from address zero, not from B. With 18 bits the largest W is
      // 0x3FFFF, which is V 0xFFFFC.
      const unsigned bits = type == RelocationType::WordField18 ? 18 : 19;
      ZEQ_TRY(require(V % 4 == 0, type, V));
      const std::uint64_t W = V / 4;
      ZEQ_TRY(require(W < (std::uint64_t{1} << bits), type, W));
      return patch_field(image, offset, bits, W);
    }
    case RelocationType::BaseWordSplit16: {
      ZEQ_TRY(require(V % 4 == 0, type, V));
      ZEQ_TRY(require(V >= B, type, V));
      const std::uint64_t W = (V - B) >> 2;
      ZEQ_TRY(require(W <= 0xFFFF, type, W));
      ZEQ_TRY_ASSIGN(const std::uint32_t word, read_u32(image, offset));
      // The field is split: bits 0 to 11 of W stay in place and bits 12 to 15 move to bits 16 to
      // 19, while the mask below keeps bits 12 to 15 and 20 to 31 of the word. W 0xABCD becomes
      // 0xA0BCD, and the word 0x12345678 becomes 0x123A5BCD.
      const std::uint32_t field = static_cast<std::uint32_t>((W & 0xFFF) | ((W >> 12) & 0xF) << 16);
      return write_le<std::uint32_t>(image, offset, (word & 0xFFF0F000u) | field);
    }
    case RelocationType::Scaled8By16:
      // The shifts 3, 4 and 5 of these three types store V in units of 8, 16 and 32 bytes, so
      // shift 3 reaches up to 0x7FFF8.
      return scaled16(image, offset, type, V, 3);
    case RelocationType::Scaled16By16:
      return scaled16(image, offset, type, V, 4);
    case RelocationType::Scaled32By16:
      return scaled16(image, offset, type, V, 5);
    case RelocationType::Field21:
      ZEQ_TRY(require(V < (std::uint64_t{1} << 21), type, V));
      return patch_field(image, offset, 21, V);
  }
  // Only a number cast to the type without relocation_type gets here.
  return std::unexpected(unknown(zeq21::number(type)));
}

namespace {

constexpr std::int64_t UNRESOLVED = SymbolAddresses::UNRESOLVED;

// When S is set, `why` keeps its zero value, which equals Undefined and means nothing; test S
// first.
struct Resolution {
  std::int64_t S = UNRESOLVED;
  Unresolved why{};  // where S is UNRESOLVED
};

// S of one symbol, or why it has none. It builds no message, so resolving
// every symbol of a large object costs no allocation.
Resolution resolve(const SymbolTable& symtab, std::size_t object_index, std::size_t symbol, const Symbol& sym,
                   const PlacementIndex& index, const std::map<std::string, std::uint32_t>& symbols) {
  if (is_undefined(sym)) {
    const auto name = symbol_name(symtab, symbol, sym);
    // The reader's error is dropped here and produced again by unresolved_error if an entry needs
    // it.
    if (!name) return {UNRESOLVED, Unresolved::Unnamed};
    const auto found = symbols.find(std::string(*name));
    if (found == symbols.end()) return {UNRESOLVED, Unresolved::Undefined};
    return {std::int64_t{found->second}};
  }
  // A value above the signed range would turn negative in the casts below and could be mistaken
  // for UNRESOLVED.
  const bool too_large = sym.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (is_absolute(sym)) {
    if (too_large) return {UNRESOLVED, Unresolved::ValueOverflow};
    return {static_cast<std::int64_t>(sym.value)};
  }
  const auto section = symbol_section(sym);
  if (!section) return {UNRESOLVED, Unresolved::NoSection};
  const PlacementIndex::Slot* placed = index.find(SectionKey{object_index, *section});
  if (!placed) return {UNRESOLVED, Unresolved::Discarded};
  std::int64_t S = 0;
  // For a section symbol the value is an offset from where the section was placed: address 0x50000
  // and value 0x24 give 0x50024. `too_large` is tested first, so the sum is only formed from a
  // value that fits.
  if (too_large || __builtin_add_overflow(std::int64_t{placed->address}, static_cast<std::int64_t>(sym.value), &S))
    return {UNRESOLVED, Unresolved::ValueOverflow};
  return {S};
}

// Only the reason was stored, so the symbol and its name are read again here. An Unnamed symbol
// fails in symbol_name once more, and that error is returned.
[[gnu::cold]] ElfError unresolved_error(const SymbolTable& symtab, std::size_t symbol, Unresolved why) {
  switch (why) {
    case Unresolved::Undefined:
    case Unresolved::Unnamed: {
      const auto sym = read_symbol(symtab, symbol);
      if (!sym) return sym.error();
      const auto name = symbol_name(symtab, symbol, *sym);
      if (!name) return name.error();
      return link_error(fmt::format("undefined symbol {}", *name));
    }
    case Unresolved::ValueOverflow:
      return link_error("relocation symbol value overflow");
    case Unresolved::NoSection:
      return link_error("relocation symbol has no section");
    case Unresolved::Discarded:
      break;
  }
  return link_error("symbol refers to discarded section");
}

}  // namespace

ElfResult<SymbolAddresses> symbol_addresses(const SymbolTable& symtab, std::size_t object_index,
                                            const PlacementIndex& index,
                                            const std::map<std::string, std::uint32_t>& symbols) {
  SymbolAddresses addresses;
  addresses.S.resize(symtab.count);
  addresses.why.resize(symtab.count);
  for (std::size_t i = 0; i < symtab.count; ++i) {
    // A symbol that cannot be read fails the whole table, even if no entry names it; a symbol that
    // is merely unresolved does not.
    ZEQ_TRY_ASSIGN(const Symbol sym, read_symbol(symtab, i));
    const Resolution resolved = resolve(symtab, object_index, i, sym, index, symbols);
    addresses.S[i] = resolved.S;
    addresses.why[i] = resolved.why;
  }
  return addresses;
}

ElfResult<std::int64_t> target_address(const SymbolTable& symtab, std::size_t object_index, const Relocation& entry,
                                       const PlacementIndex& index, const SymbolAddresses& addresses) {
  switch (entry.target.kind) {
    case TargetKind::None:
      return std::unexpected(link_error("unsupported relocation target Absolute"));
    case TargetKind::Section: {
      // A section target takes the placed address directly and needs neither the symbol table nor
      // `addresses`.
      const PlacementIndex::Slot* placed = index.find(SectionKey{object_index, entry.target.index});
      if (!placed) return std::unexpected(link_error("symbol refers to discarded section"));
      return std::int64_t{placed->address};
    }
    case TargetKind::Symbol:
      break;
  }
  const std::size_t symbol = entry.target.index;
  // The index comes from the entry and the vector accesses below are unchecked, so it has to be
  // validated first. `addresses` must have been built from this same table.
  ZEQ_TRY(check_symbol_index(symtab, symbol));
  const std::int64_t S = addresses.S[symbol];
  if (S == UNRESOLVED) [[unlikely]]
    return std::unexpected(unresolved_error(symtab, symbol, addresses.why[symbol]));
  return S;
}

namespace {

// V = S + A patched at the placement's offset plus the entry's offset.
ElfResult<void> apply_entry(std::span<std::uint8_t> image, const PlacedSection& placed, const Relocation& entry,
                            std::int64_t S, std::uint32_t base) {
  const std::int64_t A = entry.addend;
  std::int64_t V = 0;
  if (__builtin_add_overflow(S, A, &V)) return std::unexpected(link_error("relocation value overflow"));
  // The addend is signed, so S 0x10 with A -0x20 gives -0x10. The cast to unsigned below would
  // make that a huge value, which the 64-bit type would store without complaint.
  if (V < 0) return std::unexpected(link_error("negative relocation value"));
  std::size_t location = 0;
  // The first test matters where size_t is narrower than the entry's offset, since the cast would
  // drop high bits. The location is an image offset, not an address.
  if (entry.offset > std::numeric_limits<std::size_t>::max() ||
      __builtin_add_overflow(placed.offset, static_cast<std::size_t>(entry.offset), &location))
    return std::unexpected(link_error("relocation offset overflow"));
  ZEQ_TRY_ASSIGN(const RelocationType type, relocation_type(entry.type));
  return apply_relocation(image, location, type, static_cast<std::uint64_t>(V), base);
}

}  // namespace

ElfResult<void> relocate_entry(std::span<std::uint8_t> image, const SymbolTable& symtab, const PlacedSection& placed,
                               const Relocation& entry, const PlacementIndex& index, const SymbolAddresses& addresses,
                               std::uint32_t base) {
  // `symtab` and `addresses` must belong to the object that `placed` names, because the entry's
  // indices count within that object.
  ZEQ_TRY_ASSIGN(const std::int64_t S, target_address(symtab, placed.object_index, entry, index, addresses));
  return apply_entry(image, placed, entry, S, base);
}

ElfResult<void> relocate(std::span<std::uint8_t> image, std::span<const Object> objects,
                         std::span<const SymbolTable> tables, const Liveness& liveness,
                         std::span<const PlacedSection> placements, const PlacementIndex& index,
                         const std::map<std::string, std::uint32_t>& symbols, std::uint32_t base) {
  // The placement list is in object order, then section-header order, with
  // each section at most once.
  std::vector<SymbolAddresses> addresses(objects.size());
  // All objects are resolved before the first patch, so an unreadable symbol table is reported
  // while the image is still untouched. `tables` runs parallel to `objects`.
  for (std::size_t i = 0; i < objects.size(); ++i) {
    ZEQ_TRY_ASSIGN(addresses[i], symbol_addresses(tables[i], i, index, symbols));
  }
  std::vector<Relocation> entries;
  for (const PlacedSection& placed : placements) {
    // One vector serves all sections: clearing drops the previous section's entries but keeps the
    // capacity.
    entries.clear();
    ZEQ_TRY(kept_relocations(objects[placed.object_index], placed.section_index,
                             liveness.relocation_tables[placed.object_index], entries));
    const SymbolTable& symtab = tables[placed.object_index];
    for (const Relocation& entry : entries)
      ZEQ_TRY(relocate_entry(image, symtab, placed, entry, index, addresses[placed.object_index], base));
  }
  return {};
}

}  // namespace zeq::linker
