// libFuzzer target for the tile image linker: links the input as one object
// file, twice with different options, and checks the shape of every image the
// linker accepts and of its record. Any error value is fine; a crash, a
// sanitizer report or a broken invariant is a finding.
//
// Pass 1 uses the options of a real build (the runtime's entry and completion
// symbols, the executable region after the entry stub). Pass 2 takes its roots
// from the input's own symbol table (first named non-local symbol as entry,
// the next one retained, a third one supplied as an external) and links into
// three regions, so that mutated objects need not keep the runtime's names to
// get through reachability into placement, region changes and relocation.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/zeq21.hpp"
#include "linker/link.hpp"
#include "linker/object.hpp"
#include "support/bytes.hpp"

namespace {

namespace zeq21 = zeq::zeq21;

using zeq::linker::LinkedImage;
using zeq::linker::LinkOptions;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "link_fuzzer: invariant broken: %s\n", what);
  __builtin_trap();
}

void expect(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Reads a little-endian integer of type T at offset, if it is inside data.
template <std::unsigned_integral T>
std::optional<T> load(std::span<const std::uint8_t> data, std::uint64_t offset) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  return zeq::load_le<T>(data.data() + offset);
}

// The first few non-empty names of non-local symbols of an ELF32
// little-endian object, in symbol-table order; empty when the input is not
// such an object. Local symbols are skipped since they can never be roots.
std::vector<std::string> symbol_names(std::span<const std::uint8_t> data, std::size_t limit) {
  std::vector<std::string> names;
  if (data.size() < 52 || std::memcmp(data.data(),
                                      "\x7f"
                                      "ELF\x01\x01",
                                      6) != 0)
    return names;
  auto shoff = load<std::uint32_t>(data, 32);
  auto shentsize = load<std::uint16_t>(data, 46);
  auto shnum = load<std::uint16_t>(data, 48);
  if (!shoff || !shentsize || !shnum || *shentsize < 40) return names;
  auto header = [&](std::uint64_t index, std::uint64_t field) {
    return load<std::uint32_t>(data, *shoff + index * *shentsize + field);
  };
  // Extended numbering keeps the section count in section 0's size; either
  // way only headers inside the input are looked at.
  std::uint64_t count = *shnum;
  if (count == 0) count = header(0, 20).value_or(0);
  count = std::min<std::uint64_t>(count, data.size() / *shentsize);
  for (std::uint64_t i = 0; i < count && names.size() < limit; ++i) {
    if (header(i, 4) != std::optional<std::uint32_t>(2)) continue;  // SHT_SYMTAB
    auto offset = header(i, 16), size = header(i, 20), link = header(i, 24);
    if (!offset || !size || !link || *link >= count) return names;
    auto strings = header(*link, 16), strings_size = header(*link, 20);
    if (!strings || !strings_size) return names;
    // Only entries inside the input: the header's size may be anything.
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{*offset} + *size, data.size());
    for (std::uint64_t at = *offset; at + 16 <= end && names.size() < limit; at += 16) {
      auto name = load<std::uint32_t>(data, at);
      auto info = load<std::uint8_t>(data, at + 12);
      if (!name || !info || (*info >> 4) == 0 || *name == 0 || *name >= *strings_size) continue;
      std::uint64_t begin = std::uint64_t{*strings} + *name;
      std::uint64_t strings_end = std::min<std::uint64_t>(std::uint64_t{*strings} + *strings_size, data.size());
      if (begin >= strings_end) continue;
      std::string_view text(reinterpret_cast<const char*>(data.data() + begin), strings_end - begin);
      text = text.substr(0, text.find('\0'));
      if (!text.empty()) names.emplace_back(text);
    }
    break;
  }
  return names;
}

// What every returned image must satisfy, given the regions it was linked
// into (sorted, not overlapping, not adjacent).
void check_image(const LinkedImage& image, const LinkOptions& options) {
  expect(image.base == options.image_base, "base differs from image_base");
  auto entry = image.symbols.find(options.entry_symbol);
  expect(entry != image.symbols.end(), "entry symbol absent from the symbol map");
  expect(entry->second == image.entry, "entry differs from the entry symbol's address");
  // An entry that resolves to a global absolute symbol or an external needs
  // no placed section, so an image may be empty; then it has no bytes either.
  if (image.segments.empty()) {
    expect(image.bytes.empty(), "image bytes without segments");
    return;
  }

  auto regions = options.regions;
  std::sort(regions.begin(), regions.end());
  std::size_t previous_region = 0;
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const auto& segment = image.segments[i];
    expect(segment.size > 0, "empty segment");
    expect(segment.offset <= image.bytes.size() && image.bytes.size() - segment.offset >= segment.size,
           "segment outside the image bytes");
    std::uint64_t address = segment.address;
    std::size_t region = 0;
    while (region < regions.size() &&
           !(address >= regions[region].first && address + segment.size <= regions[region].second)) {
      ++region;
    }
    expect(region < regions.size(), "segment outside every executable region");
    if (i == 0) {
      // The gap before the first section is stored only in the first region.
      std::uint64_t expected = region == 0 ? address - regions[0].first : 0;
      expect(segment.offset == expected, "first segment at the wrong offset");
    } else {
      const auto& before = image.segments[i - 1];
      std::size_t before_end = before.offset + before.size;
      expect(region >= previous_region, "placement went back to an earlier region");
      if (region == previous_region) {
        // Inside one region the alignment gaps are stored, so offsets follow addresses.
        expect(address >= std::uint64_t{before.address} + before.size, "segments overlap in address");
        expect(segment.offset - before.offset == segment.address - before.address,
               "segment offset does not follow its address");
        expect(segment.offset != before_end, "two contiguous segments not merged");
      } else {
        expect(segment.offset == before_end, "gap stored between regions");
      }
    }
    previous_region = region;
  }
  const auto& last = image.segments.back();
  expect(last.offset + last.size == image.bytes.size(), "image bytes beyond the last segment");
}

// What every record must satisfy: placed sections in address order, and from
// every retained section a chain of causes through retained sections that
// ends at a root.
void check_record(const zeq::linker::LinkRecord& record) {
  using zeq::linker::LiveBy;
  using zeq::linker::SectionLine;
  std::map<std::pair<std::size_t, std::size_t>, const SectionLine*> retained;
  for (const auto* list : {&record.retained, &record.not_placed})
    for (const SectionLine& section : *list) retained[{section.section.object, section.section.index}] = &section;
  for (std::size_t i = 0; i < record.retained.size(); ++i) {
    expect(record.retained[i].address.has_value(), "placed section without an address");
    if (i > 0) expect(*record.retained[i - 1].address <= *record.retained[i].address, "placed sections out of order");
  }
  for (const auto& [key, section] : retained) {
    const SectionLine* at = section;
    for (std::size_t steps = 0;; ++steps) {
      expect(steps <= retained.size(), "chain of causes without a root");
      expect(at->live.has_value(), "retained section without a cause");
      if (at->live->by != LiveBy::ReachedFrom) break;
      const auto parent = retained.find({at->live->from.object, at->live->from.index});
      expect(parent != retained.end(), "cause names a section that was not retained");
      at = parent->second;
    }
  }
}

// Parses and links: any error is fine; an image and its record must hold
// together.
void link_one(std::span<const std::uint8_t> object, const LinkOptions& options) {
  auto parsed = zeq::linker::parse_object(object);
  if (!parsed) return;
  const std::span<const zeq::linker::Object> objects(&*parsed, 1);
  LinkOptions recorded = options;
  recorded.recording = zeq::linker::Recording::On;
  auto linked = zeq::linker::link(objects, recorded);
  if (!linked) return;
  check_image(*linked, options);
  check_record(linked->record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> object(data, size);

  static const LinkOptions build_options = [] {
    LinkOptions options;
    options.image_base = zeq21::IMAGE_BASE;
    options.regions = {{zeq21::RUNTIME_START, zeq21::EXECUTABLE_END}};
    options.entry_symbol = std::string(zeq21::ENTRY_SYMBOL);
    options.retained_symbols = {std::string(zeq21::COMPLETE_SYMBOL)};
    return options;
  }();
  link_one(object, build_options);

  auto names = symbol_names(object, 3);
  if (!names.empty()) {
    LinkOptions options;
    options.image_base = 0x100;
    // Three regions, out of order, with room for about 1 MiB: large enough to
    // place whatever fits a fuzzer input, small enough that alignment gaps
    // never make the image bytes huge.
    options.regions = {{0x1000, 0x1400}, {0x100, 0x200}, {0x4000, 0x100000}};
    options.entry_symbol = names[0];
    if (names.size() > 1) options.retained_symbols = {names[1]};
    if (names.size() > 2) options.externals = {{names[2], 0x1234}};
    link_one(object, options);
  }
  return 0;
}
