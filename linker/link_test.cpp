// link over objects made by yaml2obj: regions and placement, gaps and
// segments, uninitialised and compressed sections, symbols, roots, externals,
// events and malformed objects.
#include "linker/link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "support/event.hpp"
#include "testing/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/event_capture.hpp"
#include "testing/link_buffers.hpp"
#include "testing/printers.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::linker {
namespace {

using zeq::test::elf32_header;
using zeq::test::elf64_header;
using zeq::test::EventCapture;
using zeq::test::hex;
using zeq::test::link_image;
using zeq::test::link_yaml;
using zeq::test::yaml_object;
using zeq::test::zlib_compress;
using zeq::test::zstd_compress;

// YAML pieces.
std::string progbits(std::string_view name, std::string_view content, int align = 4,
                     std::string_view flags = "SHF_ALLOC, SHF_EXECINSTR") {
  // The content is hex text, two digits to a byte, so the section's size follows from it and ""
  // makes an empty section. The flags go into the YAML list as they are: several are separated by
  // commas, and an empty text gives a section with none.
  return "  - Name: " + std::string(name) + "\n    Type: SHT_PROGBITS\n    Flags: [ " + std::string(flags) +
         " ]\n    AddressAlign: " + std::to_string(align) + "\n    Content: \"" + std::string(content) + "\"\n";
}

// The count is in bytes as long as the repeated text is one two-digit byte: filled(16, "aa") is 32
// characters, or 16 bytes of section content. The same text serves as expected output where an
// image is compared in hex.
std::string filled(std::size_t bytes, std::string_view byte = "00") {
  std::string text;
  for (std::size_t i = 0; i < bytes; ++i) text += byte;
  return text;
}

// A NOBITS section states its size instead of giving content, because it has no bytes in the
// object. Whatever the image shows for it must therefore come from the linker.
std::string nobits(std::string_view name, int size, int align, std::string_view flags = "SHF_ALLOC, SHF_WRITE") {
  return "  - Name: " + std::string(name) + "\n    Type: SHT_NOBITS\n    Flags: [ " + std::string(flags) +
         " ]\n    AddressAlign: " + std::to_string(align) + "\n    Size: " + std::to_string(size) + "\n";
}

// A RELA section of type-0 entries: they only make `symbols` reachable.
std::string references(std::string_view from, std::vector<std::string> symbols) {
  // Info names the section the entries apply to, which is the one that must be live for them to
  // count. The relocation section takes a slot in the section header table too, so tests that
  // expect section indices list it after the sections they number.
  std::string text = "  - Name: .rela" + std::string(from) + "\n    Type: SHT_RELA\n    Info: " + std::string(from) +
                     "\n    Relocations:\n";
  // A symbol is given by name, or by its index in the symbol table when its name cannot be used,
  // as "2" is in the Names test.
  for (const std::string& name : symbols) text += "      - Offset: 0\n        Symbol: " + name + "\n        Type: 0\n";
  return text;
}

// The section may be a section name, a number, an SHN_ constant or empty. The text ends inside the
// symbol's YAML entry, at four spaces of indentation, so a caller can append further keys such as
// StName to it.
std::string symbol(std::string_view name, std::string_view section, std::string_view binding = "STB_GLOBAL",
                   std::string_view type = "STT_FUNC", std::string_view value = "0") {
  std::string text = "  - Name: " + std::string(name) + "\n    Type: " + std::string(type) +
                     "\n    Binding: " + std::string(binding) + "\n    Value: " + std::string(value) + "\n";
  // Numbers and SHN_ constants are written as a raw Index, which lets a test name a section that
  // does not exist, as "50" does; other texts become a Section that yaml2obj looks up. Empty
  // writes neither key and leaves the symbol undefined. The cast is needed because std::isdigit is
  // undefined for negative char values.
  if (section.starts_with("SHN_") || (!section.empty() && std::isdigit(static_cast<unsigned char>(section[0]))))
    text += "    Index: " + std::string(section) + "\n";
  else if (!section.empty())
    text += "    Section: " + std::string(section) + "\n";
  return text;
}

// Sections keep the order they are listed in, and index 0 belongs to the null section, so the
// first one listed is section 1. Expected error texts and section labels count on this numbering.
std::string object(std::string_view sections, std::string_view symbols, std::string header = elf32_header()) {
  return header + "Sections:\n" + std::string(sections) + "Symbols:\n" + std::string(symbols);
}

// The entry symbol is fixed to "start", so an object linked with these options has to define it in
// a section, or the link fails. An empty region list leaves the choice of region to the linker,
// and recording keeps its default, Off.
LinkOptions options(std::uint32_t base, std::vector<std::pair<std::uint32_t, std::uint32_t>> regions = {},
                    std::vector<std::string> retained = {}, std::map<std::string, std::uint32_t> externals = {}) {
  LinkOptions result;
  result.image_base = base;
  result.regions = std::move(regions);
  result.entry_symbol = "start";
  result.retained_symbols = std::move(retained);
  result.externals = std::move(externals);
  return result;
}

// Three sections chained from the entry: .a (16 bytes, align 4) holds
// `start`, .b (32 bytes, align 16) holds `b`, .c (4 bytes, align 4) holds `c`.
const std::string CHAIN = object(progbits(".a", filled(16, "aa")) + progbits(".b", filled(32, "bb"), 16) +
                                     progbits(".c", filled(4, "cc")) + references(".a", {"b", "c"}),
                                 symbol("start", ".a") + symbol("b", ".b") + symbol("c", ".c"));

// One way of laying out CHAIN. Failing cases stop after the error text, which is why the later
// members have initializers. A segment is written as its address, its offset in the image bytes
// and its size.
struct RegionCase {
  std::string name;
  LinkOptions options;
  std::string error;  // empty when the link succeeds
  std::vector<LinkedSegment> segments = {};
  std::map<std::string, std::uint32_t> symbols = {};
  std::size_t image_size = 0;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of a dump of the struct's bytes. It has to be in the same namespace as the type to be
// found.
void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.name; }

class Regions : public ::testing::TestWithParam<RegionCase> {};

// The same object is linked in each case, so a difference in the result comes from the base and
// the regions alone.
TEST_P(Regions, PlaceNextFit) {
  const RegionCase& c = GetParam();
  auto image = link_yaml({CHAIN}, c.options);
  // A non-empty error text marks a case that must fail. The whole error is compared, and the
  // return keeps the code below from reading an image that does not exist.
  if (!c.error.empty()) {
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), link_error(c.error));
    return;
  }
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->base, c.options.image_base);
  EXPECT_EQ(image->segments, c.segments);
  EXPECT_EQ(image->symbols, c.symbols);
  EXPECT_EQ(image->bytes.size(), c.image_size);
  // The entry is expected at the address of "start" in the same map, so each successful case has
  // to list that name: at() throws if it is absent.
  EXPECT_EQ(image->entry, c.symbols.at("start"));
  // Every segment byte is the byte the sections put there.
  for (const LinkedSegment& segment : image->segments)
    for (const auto& [name, address] : c.symbols)
      if (address >= segment.address && address - segment.address < segment.size) {
        // Turns an address into an image offset through its segment. In the spill case c is at
        // 0x2020, in the segment at 0x2000 with offset 0x10, so its byte is at 0x10 + 0x20 = 0x30
        // and must be 0xcc. The test that the address is not below the segment comes first, since
        // the unsigned subtraction would wrap otherwise.
        EXPECT_EQ(image->bytes[segment.offset + (address - segment.address)], name == "start" ? 0xaa
                                                                              : name == "b"   ? 0xbb
                                                                                              : 0xcc);
      }
}

const std::map<std::string, std::uint32_t> SPILLED = {{"b", 0x2000}, {"c", 0x2020}, {"start", 0x1000}};

// An image runs from the start of a region to its last placed byte, and the next region's bytes
// follow directly: the 8 unused bytes at 0x1010 are left out, so the second segment has offset
// 0x10 and the size is 0x10 + 0x24 = 0x34. Space before the first section does count. From 0x1002,
// .a is aligned up to 0x1004 (offset 2) and .b to 0x1020 (offset 0x1e), and the end at 0x1044
// gives 0x42 bytes. The function at the end turns case names into test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Regions,
    ::testing::Values(
        RegionCase{"empty_list_defaults_to_image_base",
                   options(0x1000),
                   "",
                   {{0x1000, 0, 0x34}},
                   {{"b", 0x1010}, {"c", 0x1030}, {"start", 0x1000}},
                   0x34},
        RegionCase{"empty_list_at_top_of_memory", options(0xffffffff), "invalid executable region"},
        RegionCase{"empty_region", options(0x1000, {{0x1000, 0x1000}}), "invalid executable region"},
        RegionCase{"reversed_region", options(0x1000, {{0x1000, 0x2000}, {0x3000, 0x2fff}}),
                   "invalid executable region"},
        RegionCase{"spill_to_next_region",
                   options(0x1000, {{0x1000, 0x1018}, {0x2000, 0x3000}}),
                   "",
                   {{0x1000, 0, 0x10}, {0x2000, 0x10, 0x24}},
                   SPILLED,
                   0x34},
        RegionCase{"descending_order_gives_same_image",
                   options(0x1000, {{0x2000, 0x3000}, {0x1000, 0x1018}}),
                   "",
                   {{0x1000, 0, 0x10}, {0x2000, 0x10, 0x24}},
                   SPILLED,
                   0x34},
        RegionCase{"gap_from_region_start_is_in_image",
                   options(0x1000, {{0x1002, 0x2000}}),
                   "",
                   {{0x1004, 2, 0x10}, {0x1020, 0x1e, 0x24}},
                   {{"b", 0x1020}, {"c", 0x1040}, {"start", 0x1004}},
                   0x42},
        RegionCase{"base_need_not_be_first_byte",
                   options(0x500, {{0x1000, 0x2000}}),
                   "",
                   {{0x1000, 0, 0x34}},
                   {{"b", 0x1010}, {"c", 0x1030}, {"start", 0x1000}},
                   0x34},
        RegionCase{"section_ending_at_region_end_fits",
                   options(0x1000, {{0x1000, 0x1034}}),
                   "",
                   {{0x1000, 0, 0x34}},
                   {{"b", 0x1010}, {"c", 0x1030}, {"start", 0x1000}},
                   0x34},
        RegionCase{"no_fit", options(0x1000, {{0x2000, 0x2010}, {0x1000, 0x1010}}),
                   "retained section .b (32 bytes, alignment 16) cannot fit executable regions [(4096, 4112), (8192, "
                   "8208)] (32 bytes total, 16 image bytes already placed)"}),
    [](const auto& info) { return info.param.name; });

// The 4 bytes of .a end at 0x1004 and .b needs a multiple of 16, so it goes to 0x1010 with 12 zero
// bytes before it. The gap is part of the image bytes although no segment covers it, so code that
// reads by segment does not see it.
TEST(Placement, AlignmentGapsAreZeroAndSplitSegments) {
  const std::string yaml = object(progbits(".a", "01020304") + progbits(".b", "05060708", 16) +
                                      progbits(".c", "090a0b0c") + references(".a", {"b", "c"}),
                                  symbol("start", ".a") + symbol("b", ".b") + symbol("c", ".c"));
  auto image = link_yaml({yaml}, options(0x1000));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(hex(image->bytes), "01020304" + filled(12) + "05060708090a0b0c");
  // .b and .c are back to back: one segment; the gap belongs to none.
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 4}, {0x1010, 16, 8}}));
}

// Alignment is judged for sections that are kept. A bad value in a dropped section must not fail
// the link.
TEST(Placement, AlignmentRules) {
  struct Case {
    std::string name;
    int align;
    bool retained;
    std::string error;
  };
  // With alignment 0 taken as 1, .b follows the single byte of .a at 0x1001 without padding, which
  // gives "0102". An alignment of 3 is an error in the second case and has no effect in the third,
  // where nothing refers to .b.
  const Case cases[] = {
      {"zero_counts_as_one", 0, true, ""},
      {"not_power_of_two", 3, true, "non-power-of-two section alignment"},
      {"not_power_of_two_but_unused", 3, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference from .a is the one thing that makes .b reachable, so leaving it out is how a
    // case drops the section.
    const std::string yaml =
        object(progbits(".a", "01") + progbits(".b", "02", c.align) + (c.retained ? references(".a", {"b"}) : ""),
               symbol("start", ".a") + symbol("b", ".b"));
    auto image = link_yaml({yaml}, options(0x1000));
    if (!c.error.empty()) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), link_error(c.error));
    } else {
      ASSERT_TRUE(image.has_value()) << image.error();
      EXPECT_EQ(hex(image->bytes), c.retained ? "0102" : "01");
    }
  }
}

// Being retained and being placed are separate steps: a retained symbol whose section is not
// placed is left out of the symbol map without failing the link. The entry symbol is treated more
// strictly, as the Symbols cases show.
TEST(Placement, SectionKinds) {
  // All retained as roots: .bss (uninitialised, 8 bytes) and a non-allocated
  // NOBITS section are placed as zeros; TLS data, non-allocated and empty
  // sections are never placed and their symbols are absent.
  LinkOptions retained = options(0x1000, {}, {"bss", "tbss", "tdata", "texec", "info", "empty", "noalloc"});
  // The TLS sections show that the flag alone does not decide: .tdata and .tbss are left out,
  // while .texec, which is also executable, is placed.
  const std::string roots = object(
      progbits(".a", "01020304") + nobits(".bss", 8, 8) + nobits(".tbss", 8, 8, "SHF_ALLOC, SHF_WRITE, SHF_TLS") +
          progbits(".tdata", "aaaa", 1, "SHF_ALLOC, SHF_WRITE, SHF_TLS") +
          progbits(".texec", "bbbb", 1, "SHF_ALLOC, SHF_EXECINSTR, SHF_TLS") +
          progbits(".info", "cccc", 1, "SHF_WRITE") + progbits(".empty", "", 1) + nobits(".noalloc", 2, 1, ""),
      symbol("start", ".a") + symbol("bss", ".bss", "STB_GLOBAL", "STT_OBJECT") +
          symbol("tbss", ".tbss", "STB_GLOBAL", "STT_OBJECT") + symbol("tdata", ".tdata", "STB_GLOBAL", "STT_OBJECT") +
          symbol("texec", ".texec") + symbol("info", ".info", "STB_GLOBAL", "STT_OBJECT") + symbol("empty", ".empty") +
          symbol("noalloc", ".noalloc", "STB_GLOBAL", "STT_OBJECT"));
  auto image = link_yaml({roots}, retained);
  ASSERT_TRUE(image.has_value()) << image.error();
  // From 0x1000: .a takes 4 bytes, 4 bytes of padding bring .bss to its alignment of 8 at 0x1008,
  // .texec follows at 0x1010 and .noalloc at 0x1012. That makes 20 bytes, the last 12 of them in
  // one segment because those three sections touch.
  EXPECT_EQ(hex(image->bytes), "01020304" + filled(4) + filled(8) + "bbbb" + "0000");
  EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 4}, {0x1008, 8, 12}}));
  // The whole map is compared, so a name from one of the unplaced sections would fail the test as
  // surely as a wrong address.
  EXPECT_EQ(image->symbols, (std::map<std::string, std::uint32_t>{
                                {"bss", 0x1008}, {"noalloc", 0x1012}, {"start", 0x1000}, {"texec", 0x1010}}));
}

// A payload whose compressed form (header included) is exactly as long as
// the payload itself, so the section header size matches after decompression.
struct SelfSized {
  // What the linker must put into the image. It has the same length as the stored form, so a
  // comparison of bytes, not of size, shows that decompression took place.
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> stored;  // compression header + stream
};

// The ELF32 compression header is three little-endian words: type, uncompressed size and
// alignment, 12 bytes in all. The literal is 1u because the elements of the braced list must all
// have the same type for the loop to deduce one.
std::vector<std::uint8_t> chdr32(std::uint32_t type, std::uint32_t size) {
  std::vector<std::uint8_t> header;
  for (std::uint32_t word : {type, size, 1u}) append_le32(header, word);
  return header;
}

// Searches for a payload of random-looking bytes followed by zeros. The noisy part hardly
// compresses and the zeros nearly vanish, so the number of noisy bytes steers the stored length
// towards the payload's own. Several sizes are tried because the stored length can step over the
// one wanted.
std::optional<SelfSized> self_sized(std::uint32_t type,
                                    std::vector<std::uint8_t> (*compress)(std::span<const std::uint8_t>)) {
  for (std::size_t size = 200; size < 260; ++size) {
    for (std::size_t noisy = 0; noisy <= size; ++noisy) {
      std::vector<std::uint8_t> payload(size, 0);
      // The seed is reset for each attempt, so the fixture is the same on every run and a larger
      // noisy count extends the same byte sequence instead of starting a new one.
      std::uint32_t state = 12345;
      for (std::size_t i = 0; i < noisy; ++i) {
        // A linear congruential step, in which unsigned overflow wraps by definition. The byte is
        // taken from bit 16 upwards because the low bits of such a generator repeat after short
        // periods.
        state = state * 1103515245 + 12345;
        payload[i] = static_cast<std::uint8_t>(state >> 16);
      }
      // The header states the payload's size, while the section's size also counts the header's 12
      // bytes. For a 200-byte payload the stream must therefore be exactly 188 bytes long.
      std::vector<std::uint8_t> stored = chdr32(type, static_cast<std::uint32_t>(size));
      const auto stream = compress(payload);
      stored.insert(stored.end(), stream.begin(), stream.end());
      if (stored.size() == size) return SelfSized{payload, stored};
      // Once the stored form is too long, more noise is not expected to shorten it, so the search
      // moves on to the next payload size.
      if (stored.size() > size) break;
    }
  }
  // Whether a match exists depends on the compressor's output, so the caller has to check for one
  // before using the fixture.
  return std::nullopt;
}

// The compressed section comes second in the list, which is why the expected errors speak of
// section 2. Its alignment of 1 puts its contents directly after the 4 bytes of .a, and the
// reference from .a keeps it live so that it is read at all.
std::string compressed_object(std::span<const std::uint8_t> stored) {
  return object(progbits(".a", "01020304") + progbits(".z", hex(stored), 1, "SHF_ALLOC, SHF_COMPRESSED") +
                    references(".a", {"z"}),
                symbol("start", ".a") + symbol("z", ".z", "STB_GLOBAL", "STT_OBJECT"));
}

TEST(Compressed, SectionsAreDecompressed) {
  struct Case {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> (*compress)(std::span<const std::uint8_t>);
  };
  // The numbers are the ELF compression types, 1 for zlib and 2 for zstd. Each must be paired with
  // the function that writes that format.
  const Case cases[] = {{"zlib", 1, zlib_compress}, {"zstd", 2, zstd_compress}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = self_sized(c.type, c.compress);
    ASSERT_TRUE(fixture.has_value());
    auto image = link_yaml({compressed_object(fixture->stored)}, options(0x1000));
    ASSERT_TRUE(image.has_value()) << image.error();
    // The image holds the payload, not the stored bytes, and the compression header leaves no
    // trace in it.
    EXPECT_EQ(hex(image->bytes), "01020304" + hex(fixture->payload));
  }
}

// Each case breaks one step of reading a compressed section. The error kind tells the steps apart:
// sizes that disagree are a Link error, while a header or stream that cannot be read is an Object
// error.
TEST(Compressed, Failures) {
  const std::vector<std::uint8_t> payload(64, 0x5a);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> stored;
    ElfErrorKind kind;
    std::string message;
  };
  auto with = [](std::vector<std::uint8_t> header, std::vector<std::uint8_t> stream) {
    header.insert(header.end(), stream.begin(), stream.end());
    return header;
  };
  // A header that claims what the section's size holds, so that the stream
  // itself is read.
  auto sized = [&](std::uint32_t type, const std::vector<std::uint8_t>& stream) {
    // Adds the 12 header bytes to the stream's length, so the claimed size equals the section's
    // size and the size comparison passes. Without this the stream cases would end in a size
    // mismatch and not reach the decompressor.
    return with(chdr32(type, static_cast<std::uint32_t>(12 + stream.size())), stream);
  };
  auto zlib = zlib_compress(payload);
  auto zstd = zstd_compress(payload);
  // 4096 zeros shrink to a stream far shorter than that. A header made by sized() then claims much
  // less than the stream yields, which tests that output stops at the claimed size.
  auto zlib_of_more = zlib_compress(std::vector<std::uint8_t>(4096, 0));
  std::vector<std::uint8_t> garbage(40, 0xee);
  // In the mismatch case with a garbage stream the section holds 12 + 40 = 52 bytes against a
  // claim of 64. The unknown type is paired with the stream and claim of the first case, which
  // fail on size there, so getting the type error shows that the type is looked at before the
  // sizes. The last case has 8 bytes, too few for the 12-byte header.
  const Case cases[] = {
      {"zlib_size_mismatch", with(chdr32(1, 64), zlib), ElfErrorKind::Link, "section data size mismatch"},
      {"zstd_size_mismatch", with(chdr32(2, 64), zstd), ElfErrorKind::Link, "section data size mismatch"},
      // The sizes are compared before anything is decompressed: neither the
      // corrupt stream nor the 4 GiB claim is read.
      {"mismatch_before_the_stream", with(chdr32(1, 64), garbage), ElfErrorKind::Link, "section data size mismatch"},
      {"mismatch_claims_4_gib", with(chdr32(2, 0xffffffff), zstd), ElfErrorKind::Link, "section data size mismatch"},
      {"zlib_header_smaller_than_stream", sized(1, zlib_of_more), ElfErrorKind::Object,
       fmt::format("section 2: decompresses to more than the 0x{:x} bytes its compression header gives",
                   12 + zlib_of_more.size())},
      {"zlib_corrupt", sized(1, garbage), ElfErrorKind::Object, "section 2: zlib stream is corrupt or cut short"},
      {"zstd_corrupt", sized(2, garbage), ElfErrorKind::Object, "section 2: zstd stream is corrupt"},
      {"unknown_compression", with(chdr32(7, 64), zlib), ElfErrorKind::Object, "section 2: unknown compression type 7"},
      {"truncated_header", std::vector<std::uint8_t>(8, 1), ElfErrorKind::Object,
       "section 2: compressed contents (0x8 bytes) shorter than the 0xc-byte compression header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = link_yaml({compressed_object(c.stored)}, options(0x1000));
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind, c.kind);
    // An empty message would limit a case to its error kind; the cases above all give one.
    if (!c.message.empty()) {
      EXPECT_EQ(image.error().message, c.message);
    }
  }
}

// One or more objects linked together, with either the error or the complete symbol map expected.
// The objects are YAML texts in input order, and that order decides placement.
struct SymbolCase {
  std::string name;
  std::vector<std::string> objects;
  LinkOptions options;
  std::string error;
  std::map<std::string, std::uint32_t> symbols = {};
};

void PrintTo(const SymbolCase& c, std::ostream* out) { *out << c.name; }

class Symbols : public ::testing::TestWithParam<SymbolCase> {};

// Checks how names are resolved across objects: which definitions clash, which reach the symbol
// map, and what can serve as the entry or as a retained symbol.
TEST_P(Symbols, ResolveOrFail) {
  const SymbolCase& c = GetParam();
  auto image = link_yaml(c.objects, c.options);
  if (!c.error.empty()) {
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), link_error(c.error));
    return;
  }
  ASSERT_TRUE(image.has_value()) << image.error();
  // Equality of the whole map also catches names that should have been left out, such as local
  // absolute symbols.
  EXPECT_EQ(image->symbols, c.symbols);
  // The entry is looked up in the expected map under its name, so it follows an external that
  // replaces the address: in the case that passes 0x4242 for "start", the entry is 0x4242 too.
  EXPECT_EQ(image->entry, c.symbols.at(c.options.entry_symbol));
}

// Linking this object twice is the shortest way to define the entry symbol twice.
const std::string MAIN = object(progbits(".text", "00000000"), symbol("start", ".text"));

// Nothing refers to .other, so it is dropped unless a case retains a symbol in it. Symbols put
// there test rules that hold even for sections that are not kept.
std::string with_symbols(std::string_view symbols) {
  return object(progbits(".text", "00000000") + progbits(".other", "1111"),
                symbol("start", ".text") + std::string(symbols));
}

// Global and weak names clash even when neither section is reachable, while local names clash only
// if both their sections are placed. Roots need a definition inside a section: undefined, local,
// absolute or purely external names do not count. Once a root is found, an external may still
// supply its address, even if its section is empty and not placed. In the overflow case 0xffffff00
// + 0x1000 passes the top of the 32-bit range. In the extended index case the entries 0 and 1
// belong to the null symbol and to "start", so "start" lies in section 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Symbols,
    ::testing::Values(
        SymbolCase{"global_duplicate_across_objects",
                   {with_symbols(symbol("x", ".other")), object(progbits(".t", "00"), symbol("x", ".t"))},
                   options(0x1000),
                   "duplicate symbol x"},
        SymbolCase{"weak_is_no_excuse",
                   {with_symbols(symbol("x", ".other", "STB_WEAK")), object(progbits(".t", "00"), symbol("x", ".t"))},
                   options(0x1000),
                   "duplicate symbol x"},
        SymbolCase{"duplicate_entry_symbol", {MAIN, MAIN}, options(0x1000), "duplicate symbol start"},
        SymbolCase{"local_duplicate_in_placed_sections",
                   {with_symbols(symbol("tmp", ".text", "STB_LOCAL", "STT_NOTYPE")),
                    object(progbits(".t", "00"), symbol("tmp", ".t", "STB_LOCAL", "STT_OBJECT") + symbol("u", ".t"))},
                   options(0x1000, {}, {"u"}),
                   "duplicate symbol tmp"},
        SymbolCase{"local_duplicate_in_dropped_section",
                   {with_symbols(symbol("tmp", ".text", "STB_LOCAL", "STT_OBJECT")),
                    object(progbits(".t", "00"), symbol("tmp", ".t", "STB_LOCAL", "STT_OBJECT"))},
                   options(0x1000),
                   "",
                   {{"start", 0x1000}, {"tmp", 0x1000}}},
        SymbolCase{"local_absolute_never_in_map",
                   {with_symbols(symbol("k", "SHN_ABS", "STB_LOCAL", "STT_NOTYPE", "5") +
                                 symbol("g", "SHN_ABS", "STB_GLOBAL", "STT_NOTYPE", "7")),
                    object(progbits(".t", "00"), symbol("k", "SHN_ABS", "STB_LOCAL", "STT_OBJECT", "6"))},
                   options(0x1000),
                   "",
                   {{"g", 7}, {"start", 0x1000}}},
        SymbolCase{"mapping_and_section_symbols_skipped",
                   {with_symbols(symbol("$x", ".text", "STB_LOCAL", "STT_NOTYPE") +
                                 symbol("$d", ".text", "STB_GLOBAL", "STT_NOTYPE", "2") +
                                 symbol(".text", ".text", "STB_LOCAL", "STT_SECTION") +
                                 symbol("local", ".text", "STB_LOCAL", "STT_FUNC", "1"))},
                   options(0x1000),
                   "",
                   {{"$d", 0x1002}, {"local", 0x1001}, {"start", 0x1000}}},
        SymbolCase{"names_in_order_regardless_of_objects",
                   {object(progbits(".z", "00"), symbol("zeta", ".z") + symbol("start", ".z")),
                    object(progbits(".a", "00"), symbol("alpha", ".a"))},
                   options(0x1000, {}, {"alpha"}),
                   "",
                   {{"alpha", 0x1004}, {"start", 0x1000}, {"zeta", 0x1000}}},
        SymbolCase{"undefined_reference_resolved_in_other_object",
                   {object(progbits(".text", "00000000") + references(".text", {"helper"}),
                           symbol("start", ".text") + symbol("helper", "")),
                    object(progbits(".h", "11111111"), symbol("helper", ".h"))},
                   options(0x1000),
                   "",
                   {{"helper", 0x1004}, {"start", 0x1000}}},
        SymbolCase{"externals_override_and_add",
                   {with_symbols(symbol("other", ".other"))},
                   options(0x1000, {}, {"other"}, {{"other", 0x77}, {"extra", 0x88}}),
                   "",
                   {{"extra", 0x88}, {"other", 0x77}, {"start", 0x1000}}},
        SymbolCase{"entry_local",
                   {object(progbits(".text", "00"), symbol("start", ".text", "STB_LOCAL"))},
                   options(0x1000),
                   "missing retained symbol start"},
        SymbolCase{"entry_undefined",
                   {object(progbits(".text", "00"), symbol("start", ""))},
                   options(0x1000),
                   "missing retained symbol start"},
        SymbolCase{"entry_absolute",
                   {object(progbits(".text", "00"), symbol("start", "SHN_ABS"))},
                   options(0x1000),
                   "missing retained symbol start"},
        SymbolCase{"entry_only_external",
                   {object(progbits(".text", "00"), symbol("other", ".text"))},
                   options(0x1000, {}, {}, {{"start", 5}}),
                   "missing retained symbol start"},
        SymbolCase{"retained_missing", {MAIN}, options(0x1000, {}, {"keep"}), "missing retained symbol keep"},
        SymbolCase{"entry_in_unallocated_section",
                   {object(progbits(".text", "00", 1, "SHF_WRITE"), symbol("start", ".text"))},
                   options(0x1000),
                   "missing entry symbol start"},
        SymbolCase{"entry_in_empty_section",
                   {object(progbits(".text", "", 1), symbol("start", ".text"))},
                   options(0x1000),
                   "missing entry symbol start"},
        SymbolCase{"entry_in_empty_section_from_externals",
                   {object(progbits(".text", "", 1), symbol("start", ".text"))},
                   options(0x1000, {}, {}, {{"start", 0x4242}}),
                   "",
                   {{"start", 0x4242}}},
        SymbolCase{"symbol_address_overflow",
                   {object(progbits(".text", "00"),
                           symbol("start", ".text") + symbol("far", ".text", "STB_GLOBAL", "STT_OBJECT", "0x1000"))},
                   options(0xffffff00),
                   "symbol address overflow"},
        SymbolCase{"extended_index_entry",
                   {object(progbits(".text", "00000000") +
                               "  - Name: .symtab_shndx\n    Type: SHT_SYMTAB_SHNDX\n    Link: .symtab\n"
                               "    Entries: [ 0, 1 ]\n",
                           symbol("start", "SHN_XINDEX", "STB_GLOBAL", "STT_FUNC", "2"))},
                   options(0x1000),
                   "",
                   {{"start", 0x1002}}}),
    [](const auto& info) { return info.param.name; });

TEST(Events, FourDebugEventsWithTheirFields) {
  // The capture must exist before the link runs, as the events are sent during it.
  EventCapture capture;
  auto image = link_yaml({CHAIN}, options(0x1000, {{0x2000, 0x3000}, {0x1000, 0x1018}}));
  ASSERT_TRUE(image.has_value()) << image.error();
  // Fatal on purpose: the checks below index the events by position, and their order is part of
  // what is tested.
  ASSERT_EQ(capture.events.size(), 4u);
  for (const Event& event : capture.events) {
    EXPECT_EQ(event.level, Level::Debug);
    EXPECT_EQ(event.target, "zeq_elf");
  }
  EXPECT_EQ(capture.events[0].message, "linking tile image");
  EXPECT_EQ(capture.field("linking tile image", "objects"), "1");
  EXPECT_EQ(capture.field("linking tile image", "relocation_base"), "0x1000");
  // Regions are reported in decimal and in the order the caller gave, here descending: 8192 is
  // 0x2000. The record and the error for a section that does not fit list them sorted.
  EXPECT_EQ(capture.field("linking tile image", "regions"), "[(8192, 12288), (4096, 4120)]");
  EXPECT_EQ(capture.field("linking tile image", "entry"), "start");
  EXPECT_EQ(capture.events[1].message, "retained reachable sections");
  EXPECT_EQ(capture.field("retained reachable sections", "sections"), "3");
  EXPECT_EQ(capture.events[2].message, "resolved linked symbols");
  // Addresses are decimal and names are in map order: b is at 8192 (0x2000), c at 8224 (0x2020)
  // and start at 4096 (0x1000). The raw string avoids escaping the quotes.
  EXPECT_EQ(capture.field("resolved linked symbols", "symbols"), R"({"b": 8192, "c": 8224, "start": 4096})");
  EXPECT_EQ(capture.events[3].message, "tile image linked");
  // 52 is 0x34, the 16 bytes in the first region plus 36 in the second. The 8 unused bytes at the
  // end of the first region are not counted.
  EXPECT_EQ(capture.field("tile image linked", "bytes"), "52");
  EXPECT_EQ(capture.field("tile image linked", "symbols"), "3");
  EXPECT_EQ(capture.field("tile image linked", "entry"), "0x1000");
}

TEST(Events, NothingAfterAFailure) {
  EventCapture capture;
  // A region of one byte is valid but too small for the 16 bytes of .a, so the link fails in
  // placement, after reachability has been worked out. That is why exactly the first two events
  // appear.
  auto image = link_yaml({CHAIN}, options(0x1000, {{0x1000, 0x1001}}));
  ASSERT_FALSE(image.has_value());
  ASSERT_EQ(capture.events.size(), 2u);
  EXPECT_EQ(capture.events[1].message, "retained reachable sections");
}

TEST(Link, InputBuffersAreOnlyRead) {
  const auto bytes = yaml_object(CHAIN);
  // The copy is taken before the link, since the buffer itself is what the link might change.
  const auto copy = bytes;
  const std::span<const std::uint8_t> objects[] = {bytes};
  ASSERT_TRUE(link_image(objects, options(0x1000)).has_value());
  EXPECT_EQ(bytes, copy);
}

TEST(Link, UnreachableSectionsAreDropped) {
  const std::string yaml = object(progbits(".a", "01", 1) + progbits(".dead", "ffff", 1) + progbits(".b", "02", 1) +
                                      references(".a", {"b"}) + references(".dead", {"b"}),
                                  symbol("start", ".a") + symbol("dead", ".dead") + symbol("b", ".b"));
  auto image = link_yaml({yaml}, options(0x1000));
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(hex(image->bytes), "0102");
  EXPECT_FALSE(image->symbols.contains("dead"));
}

// The record a link map is made from: roots, placed sections with their
// causes and symbols, reachable sections never placed, discarded sections.
// .a holds the entry and reaches .b, which reaches .c (a two-step chain);
// .keep and .info hold retained roots, and .info is not loadable; .dead
// reaches .b but nothing reaches it.
const std::string RECORDED = object(
    progbits(".a", "01020304") + progbits(".b", "0506", 2) + progbits(".c", "07", 1) + progbits(".dead", "08080808") +
        progbits(".info", "09", 1, "SHF_WRITE") + progbits(".keep", "0a", 1) + references(".a", {"b"}) +
        "  - Name: .rela.b\n    Type: SHT_RELA\n    Info: .b\n    Relocations:\n"
        "      - Offset: 1\n        Symbol: c\n        Type: 0\n" +
        references(".dead", {"b"}),
    symbol("start", ".a") + symbol("b", ".b") + symbol("b_local", ".b", "STB_LOCAL", "STT_OBJECT", "1") +
        symbol("c", ".c") + symbol("dead", ".dead") + symbol("info", ".info", "STB_GLOBAL", "STT_OBJECT") +
        symbol("keep", ".keep"));

}  // namespace

// Printers for the record, found by argument-dependent lookup.
void PrintTo(const SectionLabel& section, std::ostream* out) {
  *out << section.name << "(" << section.object << ":" << section.index << ")";
}

// Sizes, addresses and offsets come out in decimal. The optional parts are left out when unset, so
// a line without " at " was not placed, and one without a cause was not reached.
void PrintTo(const SectionLine& line, std::ostream* out) {
  PrintTo(line.section, out);
  *out << " size " << line.size << " align " << line.alignment;
  if (line.address) *out << " at " << *line.address;
  for (const auto& [name, address] : line.symbols) *out << " " << name << "=" << address;
  if (line.live) {
    if (line.live->by != LiveBy::ReachedFrom) {
      *out << (line.live->by == LiveBy::EntrySymbol ? " entry " : " retained ") << line.live->symbol;
    } else {
      *out << " from ";
      PrintTo(line.live->from, out);
      *out << "+" << line.live->offset << " via '" << line.live->symbol << "'";
    }
  }
}

namespace {

// Works on its own copy, so the caller's options stay as they were and the same settings can be
// linked with and without a record.
LinkOptions recording(LinkOptions options) {
  options.recording = Recording::On;
  return options;
}

TEST(Record, SaysWhatWasKeptWhereAndWhy) {
  const auto bytes = yaml_object(RECORDED);
  auto parsed = parse_object(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::span<const Object> objects(&*parsed, 1);
  // The regions are given in descending order to show that the record sorts them. The first has
  // room for 6 bytes: .a takes 4, .b takes the other 2 at 0x1004, and .c has to start the second
  // region at 0x2000.
  const LinkOptions linked_with = recording(options(0x1000, {{0x2000, 0x3000}, {0x1000, 0x1006}}, {"keep", "info"}));
  auto recorded = link(objects, linked_with);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  const LinkRecord& record = recorded->record;
  EXPECT_EQ(recorded->base, 0x1000u);
  EXPECT_EQ(record.regions, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x1000, 0x1006}, {0x2000, 0x3000}}));
  // A label is the object's position, the section's index and its name. The indices follow the
  // order in RECORDED, where .dead is section 4, so adding a section before these shifts them.
  const SectionLabel a{0, 1, ".a"}, b{0, 2, ".b"}, c{0, 3, ".c"}, info{0, 5, ".info"}, keep{0, 6, ".keep"};
  // The entry comes first, then the retained symbols in the order of the options: keep is listed
  // before info although .info comes earlier in the object.
  EXPECT_EQ(record.roots, (std::vector<RootLine>{{"start", a}, {"keep", keep}, {"info", info}}));

  // Comparison covers all members, so the causes that are roots must leave the source section and
  // the offset at their defaults.
  auto entry = [](std::string name) { return LiveLine{LiveBy::EntrySymbol, std::move(name), {}, 0}; };
  auto root = [](std::string name) { return LiveLine{LiveBy::RetainedSymbol, std::move(name), {}, 0}; };
  auto reached = [](SectionLabel from, std::uint64_t offset, std::string symbol) {
    return LiveLine{LiveBy::ReachedFrom, std::move(symbol), std::move(from), offset};
  };
  // .a and .b fill the first region; .c and .keep go to the second.
  const std::vector<SectionLine> placed = {
      {a, 4, 4, 0x1000, entry("start"), {{"start", 0x1000}}},
      {b, 2, 2, 0x1004, reached(a, 0, "b"), {{"b", 0x1004}, {"b_local", 0x1005}}},
      {c, 1, 1, 0x2000, reached(b, 1, "c"), {{"c", 0x2000}}},
      {keep, 1, 1, 0x2001, root("keep"), {{"keep", 0x2001}}},
  };
  // The cause given for .b is the entry at offset 0 of .a. The one in .dead refers to it as well,
  // but .dead is not retained and so cannot be a cause. .c is reached from offset 1 of .b, and
  // b_local is at 0x1004 + 1.
  EXPECT_EQ(record.retained, placed);
  // .info is live as a root but not allocated, so it keeps its cause and has no address or
  // symbols.
  EXPECT_EQ(record.not_placed, (std::vector<SectionLine>{{info, 1, 1, std::nullopt, root("info"), {}}}));
  // Only .dead is listed. The relocation sections are not retained either, but they are not
  // loadable, and the list is for loadable sections.
  EXPECT_EQ(record.discarded, (std::vector<SectionLine>{{{0, 4, ".dead"}, 4, 4, std::nullopt, std::nullopt, {}}}));

  // Not asked for, a link records nothing.
  auto unrecorded = link(objects, options(0x1000, {{0x2000, 0x3000}, {0x1000, 0x1006}}, {"keep", "info"}));
  ASSERT_TRUE(unrecorded.has_value()) << unrecorded.error();
  EXPECT_EQ(unrecorded->record.roots.size() + unrecorded->record.retained.size() + unrecorded->record.symbols.size(),
            0u);
  // Recording must not influence the result: with it on or off, the same options give the same
  // bytes.
  EXPECT_EQ(unrecorded->bytes, recorded->bytes);
}

// The record's symbol lines: every symbol map entry by address, with its
// binding and the kind of section holding it, absolute symbols and externals
// without one, and an external in place of the definition it overrides.
TEST(Record, ListsEverySymbolWithItsBindingAndSection) {
  // .text fills 0x1000 to 0x1008, so loop is at 0x1004 and .data starts at 0x1008. The definition
  // of replaced would be at 0x100a, but the external of that name gives 0x5000. The references are
  // what keep .data live.
  const std::string yaml =
      object(progbits(".text", "0000000000000000") + progbits(".data", "00000000", 4, "SHF_ALLOC, SHF_WRITE") +
                 references(".text", {"table", "replaced"}),
             symbol("start", ".text") + symbol("loop", ".text", "STB_LOCAL", "STT_NOTYPE", "4") +
                 symbol("table", ".data", "STB_WEAK", "STT_OBJECT") +
                 symbol("replaced", ".data", "STB_GLOBAL", "STT_OBJECT", "2") +
                 symbol("limit", "SHN_ABS", "STB_GLOBAL", "STT_NOTYPE", "0x77"));
  const auto bytes = yaml_object(yaml);
  auto parsed = parse_object(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const std::span<const Object> objects(&*parsed, 1);
  auto recorded = link(objects, recording(options(0x1000, {}, {}, {{"replaced", 0x5000}, {"extra", 0x10}})));
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  const std::vector<SymbolLine>& lines = recorded->record.symbols;
  const SymbolLine::Section text{SECTION_PROGBITS, FLAG_ALLOC | FLAG_EXECINSTR};
  // The 0x1 is the ELF write flag, SHF_WRITE in the YAML. Flags are recorded as stored in the
  // section header, so they have to match exactly.
  const SymbolLine::Section data{SECTION_PROGBITS, FLAG_ALLOC | 0x1};
  // Sorted by address, not by name, so the external at 0x10 and the absolute symbol at 0x77 come
  // before the code. The external replaced has no section, although an object defines it in .data.
  const std::vector<SymbolLine> expected = {
      {"extra", 0x10, BINDING_GLOBAL, std::nullopt}, {"limit", 0x77, BINDING_GLOBAL, std::nullopt},
      {"start", 0x1000, BINDING_GLOBAL, text},       {"loop", 0x1004, BINDING_LOCAL, text},
      {"table", 0x1008, BINDING_WEAK, data},         {"replaced", 0x5000, BINDING_GLOBAL, std::nullopt},
  };
  EXPECT_EQ(lines, expected);
  // Together with the loop below, equal counts show that the lines and the symbol map hold the
  // same entries; the loop alone would not notice a map entry without a line.
  ASSERT_EQ(lines.size(), recorded->symbols.size());
  for (const SymbolLine& symbol : lines) EXPECT_EQ(recorded->symbols.at(symbol.name), symbol.address);
}

// A link that fails gives its error and no record.
TEST(Record, NoneWhenTheLinkFails) {
  struct Case {
    std::string yaml;
    LinkOptions options;
    std::string error;
  };
  // The failures come from different steps: finding the roots, placing the first section, and
  // resolving the symbol of a relocation entry. In the last case the undefined symbol matters
  // because a live section refers to it.
  const std::vector<Case> cases = {
      {CHAIN, options(0x1000, {}, {"absent"}), "missing retained symbol absent"},
      {CHAIN, options(0x1000, {{0x1000, 0x1001}}),
       "retained section .a (16 bytes, alignment 4) cannot fit executable regions [(4096, 4097)] (1 bytes total, 0 "
       "image bytes already placed)"},
      {RECORDED, options(0x1000, {{0x1000, 0x1003}}),
       "retained section .a (4 bytes, alignment 4) cannot fit executable regions [(4096, 4099)] (3 bytes total, 0 "
       "image bytes already placed)"},
      {object(progbits(".a", "00000000") + references(".a", {"nowhere"}),
              symbol("start", ".a") + symbol("nowhere", "")),
       options(0x1000), "undefined symbol nowhere"},
  };
  for (const Case& c : cases) {
    const auto bytes = yaml_object(c.yaml);
    const std::span<const std::uint8_t> objects[] = {bytes};
    auto recorded = link_image(objects, c.options);
    // The record is a member of LinkedImage, so a result that holds an error has no record to look
    // at.
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error(), link_error(c.error));
  }
}

// A symbol whose name cannot be read is skipped where the rules skip it and
// fails only a relocation entry that needs its name.
TEST(Names, UnreadableNameFailsOnlyWhereItIsNeeded) {
  // The appended key replaces the stored name offset with one far outside the string table. With
  // an empty section the symbol is also undefined, so nothing but a reference to it would need its
  // name.
  const std::string unnamed = symbol("ext", "") + "    StName: 0x999\n";
  const auto unused = link_yaml({object(progbits(".a", "00000000"), symbol("start", ".a") + unnamed)}, options(0x1000));
  ASSERT_TRUE(unused.has_value()) << unused.error();
  EXPECT_EQ(hex(unused->bytes), "00000000");

  // The relocation entry picks the symbol by number: 0 is the null symbol, 1 is start and 2 is the
  // one without a readable name.
  const auto bytes =
      yaml_object(object(progbits(".a", "00000000") + references(".a", {"2"}), symbol("start", ".a") + unnamed));
  const std::span<const std::uint8_t> objects[] = {bytes};
  auto reached = link_image(objects, options(0x1000));
  ASSERT_FALSE(reached.has_value());
  EXPECT_EQ(reached.error().kind, ElfErrorKind::Object);
  // Only the start of the message is compared, because the text after it goes on to describe the
  // string table, whose layout is not what this test is about.
  EXPECT_TRUE(reached.error().message.starts_with("symbol 2: name offset 0x999 outside string table "))
      << reached.error();
}

// Damaged objects end in Object or Link errors, never anything worse.
TEST(Malformed, ObjectsGiveObjectOrLinkErrors) {
  const auto valid = yaml_object(CHAIN);
  // The cases below compute size() - 1 and size() / 2; on an empty object the subtraction would
  // wrap to a huge length.
  ASSERT_FALSE(valid.empty());
  // Returns the first bytes of the good object. The size must not exceed that object's length, or
  // the iterator would run past its end.
  auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(valid.begin(), valid.begin() + size); };
  // Keeps the 52-byte ELF32 header and replaces everything after it with a fixed pattern of the
  // same length. The offsets in the header still lie inside the file, so the damage is met in the
  // tables, not at the header. The pattern comes from the position, so each run sees the same
  // bytes: position 52 gives 1935, stored as 0x8f.
  auto garbage_after_header = [&] {
    std::vector<std::uint8_t> bytes = cut(52);
    for (std::size_t i = 52; i < valid.size(); ++i) bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const std::string start_only = symbol("start", ".a");
  // The cut cases shorten a good object, down to the loss of a single last byte. The others use
  // yaml2obj keys that override what would be written, or numbers for a symbol or section that
  // does not exist, so that one field is wrong in an object that is otherwise well formed.
  std::vector<Case> cases = {
      {"empty", {}},
      {"not_elf", std::vector<std::uint8_t>(64, 'x')},
      {"truncated_header", cut(30)},
      {"truncated_sections", cut(valid.size() / 2)},
      {"truncated_last_byte", cut(valid.size() - 1)},
      {"garbage_after_header", garbage_after_header()},
      {"section_offset_past_end",
       yaml_object(object(progbits(".a", "01020304") + "    ShOffset: 0x100000\n", start_only))},
      {"section_size_past_end", yaml_object(object(progbits(".a", "01020304") + "    ShSize: 0x100000\n", start_only))},
      {"header_table_past_end", yaml_object(elf32_header() + "  EShOff: 0x100000\nSections:\n" + progbits(".a", "01") +
                                            "Symbols:\n" + start_only)},
      {"relocation_symbol_out_of_range",
       yaml_object(object(progbits(".a", "01020304") +
                              "  - Name: .rela.a\n    Type: SHT_RELA\n    Info: .a\n    Relocations:\n"
                              "      - Offset: 0\n        Symbol: 99\n        Type: 4\n",
                          start_only))},
      {"symbol_section_out_of_range", yaml_object(object(progbits(".a", "01"), symbol("start", "50")))},
      {"extended_index_without_table", yaml_object(object(progbits(".a", "01"), symbol("start", "SHN_XINDEX")))},
      {"relocation_info_out_of_range",
       yaml_object(object(progbits(".a", "01020304") +
                              "  - Name: .rela.a\n    Type: SHT_RELA\n    Info: 77\n    Relocations:\n"
                              "      - Offset: 0\n        Symbol: start\n        Type: 4\n",
                          start_only))},
      {"wide_object", yaml_object(object(progbits(".a", "01"), start_only, elf64_header()))},
      {"crel_truncated",
       yaml_object(object(
           progbits(".a", "01020304") + "  - Name: .crel.a\n    Type: 0x40000014\n    Info: 1\n    Content: \"1603\"\n",
           start_only))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const std::uint8_t> objects[] = {c.bytes};
    auto image = link_image(objects, options(0x1000));
    // The one case that must succeed. Its relocation section points at section 77, which does not
    // exist, and the link goes on without its entries.
    if (c.name == "relocation_info_out_of_range") {
      // A relocation section naming no section applies to nothing.
      EXPECT_TRUE(image.has_value());
      continue;
    }
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().kind == ElfErrorKind::Object || image.error().kind == ElfErrorKind::Link)
        << image.error();
    // The patterned bytes may be caught while parsing or later while linking, so either kind is
    // accepted for them. The other cases must be reported as Object errors.
    if (c.name != "garbage_after_header") {
      EXPECT_EQ(image.error().kind, ElfErrorKind::Object) << image.error();
    }
  }
}

// The default runtime as the SDK stand-in assembles it, with its section
// header table moved to an odd offset: every table is read without alignment
// assumptions, so the link is the same.
TEST(Runtime, HeaderTableAtAnOddOffset) {
  const auto runtime = zeq::test::assemble_runtime();
  ASSERT_TRUE(runtime.has_value());
  const auto moved = zeq::test::with_header_table_moved(runtime->object, 1);
  // Byte 32 of an ELF32 header holds the offset of the section header table. Checking that it is
  // odd guards the test itself: with an even offset the comparison below could pass without trying
  // an unaligned table.
  ASSERT_EQ(load_le32(moved.data() + 32) % 2, 1u);
  // Built by hand instead of with the helper, because the runtime has its own entry symbol and has
  // to be linked at the device's addresses, within a single region.
  LinkOptions options;
  options.image_base = zeq21::IMAGE_BASE;
  options.regions = {{zeq21::RUNTIME_START, zeq21::EXECUTABLE_END}};
  options.entry_symbol = std::string(zeq21::ENTRY_SYMBOL);
  options.retained_symbols = {std::string(zeq21::COMPLETE_SYMBOL)};
  const std::span<const std::uint8_t> original[] = {runtime->object};
  const std::span<const std::uint8_t> shifted[] = {moved};
  // The unmoved object is linked first with the same options, and its result is the reference. The
  // test therefore needs no fixed addresses or bytes and still holds when the runtime changes.
  auto expected = link_image(original, options);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto linked = link_image(shifted, options);
  ASSERT_TRUE(linked.has_value()) << linked.error();
  // Bytes, segments, symbols and entry are compared separately, so a failure shows which part
  // depends on where the table lies.
  EXPECT_EQ(linked->bytes, expected->bytes);
  EXPECT_EQ(linked->segments, expected->segments);
  EXPECT_EQ(linked->symbols, expected->symbols);
  EXPECT_EQ(linked->entry, expected->entry);
}

}  // namespace
}  // namespace zeq::linker
