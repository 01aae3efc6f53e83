// The link map: its text for a small runtime, pinned byte for byte; the
// patch values it states against what build_tile patches; a failed write;
// and whole builds with --map.
#include "driver/link_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/zeq21.hpp"
#include "driver/build.hpp"
#include "driver/tile_image.hpp"
#include "support/bytes.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::driver {
namespace {

using zeq::test::read_text;
using zeq::test::run_program;
using zeq::test::ScratchDir;

// Builds one yaml2obj section entry. Content is hex, two digits a byte, so "2a000000" is a section
// of four bytes. The order of the calls fixes the section numbers, which count from 1 because ELF
// reserves section 0.
std::string section(std::string_view name, std::string_view flags, int align, std::string_view content) {
  return "  - Name: " + std::string(name) + "\n    Type: SHT_PROGBITS\n    Flags: [ " + std::string(flags) +
         " ]\n    AddressAlign: " + std::to_string(align) + "\n    Content: \"" + std::string(content) + "\"\n";
}

// Builds the relocation section for the section named by `of`, with one entry. The offset goes
// into the YAML as given, so "24" is decimal and shows up in the map as +0x18. No addend is
// written.
std::string relocations(std::string_view of, std::string_view offset, std::string_view symbol, int type) {
  return "  - Name: .rela" + std::string(of) + "\n    Type: SHT_RELA\n    Info: " + std::string(of) +
         "\n    Relocations:\n      - Offset: " + std::string(offset) + "\n        Symbol: " + std::string(symbol) +
         "\n        Type: " + std::to_string(type) + "\n";
}

std::string symbol(std::string_view name, std::string_view in, int value = 0) {
  return "  - Name: " + std::string(name) +
         "\n    Type: STT_FUNC\n    Binding: STB_GLOBAL\n    Section: " + std::string(in) +
         "\n    Value: " + std::to_string(value) + "\n";
}

// A small runtime: .text holds the entry and the five patch sites and
// reaches .text.helper, which reaches .rodata (a chain of two references);
// .text.complete holds the retained completion routine; .text.unused is
// reached by nothing.
std::string small_runtime() {
  // The digits are bytes in memory order, so the little-endian word is 0x19f00000 and its low 20
  // bits start out as zero.
  const std::string setzi = "0000f019";  // any word: only the low 20 bits are patched
  std::string text;
  // Seven words make 0x1c bytes: the entry at offset 0, the patch sites at 4 to 20, and at 24 a
  // word for the relocation to helper, so that no patch site shares a word with it.
  for (int i = 0; i < 7; ++i) text += setzi;
  // The five content sections come first and get the numbers 1 to 5 that the expected labels use,
  // such as .rodata(0:5); relocation sections placed between them would shift those numbers. The
  // relocation in .text.unused points at a live section, which must not make .text.unused itself
  // live.
  return zeq::test::elf32_header() + "Sections:\n" + section(".text", "SHF_ALLOC, SHF_EXECINSTR", 4, text) +
         section(".text.complete", "SHF_ALLOC, SHF_EXECINSTR", 4, "00000000") +
         section(".text.helper", "SHF_ALLOC, SHF_EXECINSTR", 4, "0000000000000000") +
         section(".text.unused", "SHF_ALLOC, SHF_EXECINSTR", 4, "00000000") +
         section(".rodata", "SHF_ALLOC", 4, "2a000000") + relocations(".text", "24", "helper", 0) +
         relocations(".text.helper", "4", "table", 4) + relocations(".text.unused", "0", "helper", 0) + "Symbols:\n" +
         symbol(zeq21::ENTRY_SYMBOL, ".text") + symbol(zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL, ".text", 4) +
         symbol(zeq21::WORKER_BASE_SYMBOL, ".text", 8) + symbol(zeq21::PRNG_SEED_BASE_SYMBOL, ".text", 12) +
         symbol(zeq21::COMPLETION_ADDRESS_SYMBOL, ".text", 16) + symbol(zeq21::PROGRAM_ADDRESS_SYMBOL, ".text", 20) +
         symbol(zeq21::COMPLETE_SYMBOL, ".text.complete") + symbol("helper", ".text.helper") +
         symbol("unused", ".text.unused") + symbol("table", ".rodata");
}

// The runtime linked as the driver links it, with its record.
struct Linked {
  // Stays default-constructed when parsing or linking failed; the failure has been reported by
  // then.
  linker::LinkedImage image;
};

// Parses and links one object. It uses EXPECT with an early return because GoogleTest's ASSERT
// macros only work in functions that return void.
Linked link_small_runtime(const std::vector<std::uint8_t>& object) {
  // The error is streamed only when the check fails, so error() is not called on a successful
  // result.
  auto parsed = linker::parse_object(object);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  if (!parsed) return {};
  // The link has a single file, at position 0, which is why every label in these tests reads
  // (0:N).
  const std::span<const linker::Object> objects(&*parsed, 1);
  // Starting from the driver's own options keeps the addresses the same as in a real build. Only
  // the recording is added, because format_link_map reads the link's record.
  linker::LinkOptions options = runtime_link_options();
  options.recording = linker::Recording::On;
  auto link = linker::link(objects, options);
  EXPECT_TRUE(link.has_value()) << link.error();
  if (!link) return {};
  return {std::move(*link)};
}

// The sum is 0x4c018 + 0x1c (.text) + 4 (.text.complete) + 8 (.text.helper) + 4 (.rodata) =
// 0x4c044, already a multiple of 4.
constexpr std::uint32_t CODE_ADDRESS = 0x4c044;  // the runtime's end, 0x4c044, rounded up to 4

TEST(LinkMap, TextOfASmallRuntime) {
  const auto object = zeq::test::yaml_object(small_runtime());
  const Linked link = link_small_runtime(object);
  // Checks the constant against the real link first, so that a changed layout stops here with two
  // numbers instead of a long text difference.
  ASSERT_EQ(*align_up(*linked_end(link.image), zeq21::CODE_ALIGNMENT), CODE_ADDRESS);
  // format_link_map only prints these paths, so the files need not exist.
  const MapObject objects[] = {{"runtime.o", "runtime.S"}};
  // The totals follow from the pieces: 0x2c + 0x8 + 0x6e0 = 0x714 bytes in the executable region.
  // The tile memory window also covers the entry stub at 0x4c010, which lies below that region,
  // and so has 8 more, 0x71c. With 64 tiles the last tile number is 63.
  EXPECT_EQ(format_link_map(link.image, objects, TileLayout{64, CODE_ADDRESS, 8}),
            R"(zeq-codegen link map

image base 0x0004c000
executable regions
  0x0004c018..0x00080000
objects
  0 runtime.o from runtime.S

roots
  entry zeq_stack_static_start in .text(0:1)
  retained zeq_stack_static_complete in .text.complete(0:2)

retained sections, by address
  0x0004c018 size 0x0000001c align 4 .text(0:1)
    live: entry symbol zeq_stack_static_start
    0x0004c018 zeq_stack_static_start
    0x0004c01c zeq_stack_static_worker_sync_context_base
    0x0004c020 zeq_stack_static_worker_base
    0x0004c024 zeq_stack_static_prng_seed_base
    0x0004c028 zeq_stack_static_completion_address
    0x0004c02c zeq_stack_static_program_address
  0x0004c034 size 0x00000004 align 4 .text.complete(0:2)
    live: retained symbol zeq_stack_static_complete
    0x0004c034 zeq_stack_static_complete
  0x0004c038 size 0x00000008 align 4 .text.helper(0:3)
    live: reached from .text(0:1)+0x18 via helper
    0x0004c038 helper
  0x0004c040 size 0x00000004 align 4 .rodata(0:5)
    live: reached from .text.helper(0:3)+0x4 via table
    0x0004c040 table

reachable sections not placed (not loadable, or empty)
  none

discarded sections (loadable, not reachable)
  .text.unused(0:4) size 0x00000004

tile image, the same in every tile, by address
  0x0004c010 size 0x00000008 entry stub
  0x0004c018 size 0x0000002c runtime segment
  0x0004c044 size 0x00000008 generated code
  0x00058000 size 0x000006e0 completion area

memory use
  executable region 0x0004c018..0x00080000: 0x00000714 used, 0x000338d4 free (0.9% used)
    runtime segments 0x0000002c
    generated code 0x00000008
    completion area 0x000006e0
  tile memory window 0x0004c000..0x000e8000: 0x0000071c used, 0x0009b8e4 free (0.3% used)
    entry stub 0x00000008
    runtime segments 0x0000002c
    generated code 0x00000008
    completion area 0x000006e0

per-tile patch sites: setzi immediates (bits 19..0), tiles 0 to 63, by address
  0x0004c01c zeq_stack_static_worker_sync_context_base = tile * 8
  0x0004c020 zeq_stack_static_worker_base = 0x000580e0
  0x0004c024 zeq_stack_static_prng_seed_base = (tile + 1) * 8
  0x0004c028 zeq_stack_static_completion_address = 0x00058000
  0x0004c02c zeq_stack_static_program_address = 0x0004c044
)");
}

// The values the map states are the ones build_tile puts in every tile.
// Names come from the object and the file system, and are escaped as
// everywhere else the tool prints them: none breaks a line or reaches a
// terminal raw.
TEST(LinkMap, NamesAreEscaped) {
  // The names are changed in the YAML text before it becomes an object, so a definition and the
  // references to it have to be renamed together.
  std::string yaml = small_runtime();
  const auto rename = [&](std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is never searched again and
    // the loop ends even if `to` contains `from`.
    for (std::size_t at = yaml.find(from); at != std::string::npos; at = yaml.find(from, at + to.size()))
      yaml.replace(at, from.size(), to);
  };
  // YAML turns \e in double quotes into the escape byte, so the section's name becomes the
  // terminal sequence that clears the screen. The relocation section keeps its name, as "Name:
  // .rela.text.helper" does not match.
  rename("Name: .text.helper", "Name: \"\\e[2J\"");
  // Info and Section refer to the section by its name and would no longer resolve if they kept the
  // old one.
  rename("Info: .text.helper", "Info: \"\\e[2J\"");
  rename("Section: .text.helper", "Section: \"\\e[2J\"");
  // The name holds a real line break followed by text shaped like a line of the symbols file.
  // Printed raw, it would pass for a symbol of its own.
  rename("Name: helper", "Name: \"evil\\n0004c018 T injected\\e\"");
  // Matches two relocations, the one in .text and the one in .text.unused.
  rename("Symbol: helper", "Symbol: \"evil\\n0004c018 T injected\\e\"");
  // Only names differ from the small runtime, not sizes or order, so CODE_ADDRESS still holds.
  const Linked link = link_small_runtime(zeq::test::yaml_object(yaml));
  // Here C++ itself makes the raw bytes: a newline in the object's path and an escape byte in the
  // source's.
  const MapObject objects[] = {{"run\ntime.o", "runtime\x1b.S"}};
  const std::string map = format_link_map(link.image, objects, TileLayout{64, CODE_ADDRESS, 8});
  // A raw escape byte must not occur anywhere. Newlines cannot be ruled out this way, since the
  // map has its own, so the checks below compare whole lines instead.
  EXPECT_EQ(map.find('\x1b'), std::string::npos) << map;
  EXPECT_NE(map.find("  0 run\\ntime.o from runtime\\x1b.S\n"), std::string::npos) << map;
  // The three lines must follow each other directly, which shows that the section name, the symbol
  // in the live line and the defined symbol are all escaped without breaking a line.
  EXPECT_NE(map.find("  0x0004c038 size 0x00000008 align 4 \\x1b[2J(0:3)\n"
                     "    live: reached from .text(0:1)+0x18 via evil\\n0004c018 T injected\\x1b\n"
                     "    0x0004c038 evil\\n0004c018 T injected\\x1b\n"),
            std::string::npos)
      << map;
}

// Ties the map's wording to the driver's patching. Each site is listed with the text the map
// should state and a function giving the same value as a number, and the number is compared with
// the word in a built tile.
TEST(LinkMap, PatchValuesAreWhatEachTileGets) {
  const auto object = zeq::test::yaml_object(small_runtime());
  const Linked link = link_small_runtime(object);
  const MapObject objects[] = {{"runtime.o", "runtime.S"}};
  const std::string map = format_link_map(link.image, objects, TileLayout{64, CODE_ADDRESS, 8});
  struct Site {
    std::string_view symbol;
    std::string stated;
    // A plain function pointer is enough because the lambdas below capture nothing; CODE_ADDRESS
    // is a namespace constant.
    std::uint32_t (*value)(std::uint32_t tile);
  };
  const Site sites[] = {
      {zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL, "tile * 8", [](std::uint32_t tile) { return tile * 8; }},
      {zeq21::WORKER_BASE_SYMBOL, "0x000580e0", [](std::uint32_t) { return zeq21::WORKER_BASE; }},
      {zeq21::PRNG_SEED_BASE_SYMBOL, "(tile + 1) * 8", [](std::uint32_t tile) { return (tile + 1) * 8; }},
      {zeq21::PROGRAM_ADDRESS_SYMBOL, "0x0004c044", [](std::uint32_t) { return CODE_ADDRESS; }},
      {zeq21::COMPLETION_ADDRESS_SYMBOL, "0x00058000", [](std::uint32_t) { return zeq21::COMPLETION_ADDRESS; }},
  };
  // Eight bytes, matching the code size given in the TileLayout above.
  const std::vector<std::uint8_t> generated(8, 0);
  // The first, second and last of 64 tiles. Tile 0 separates the two formulas, 0 against 8, but a
  // 0 there could also be the unpatched immediate; tiles 1 and 63 expect 8 and 504 for tile * 8
  // and so show that the patch was made.
  for (std::uint32_t tile : {0u, 1u, 63u}) {
    auto image = build_tile(tile, link.image, CODE_ADDRESS, generated);
    ASSERT_TRUE(image.has_value()) << image.error();
    for (const Site& site : sites) {
      SCOPED_TRACE(std::string(site.symbol) + " on tile " + std::to_string(tile));
      // The line break at the end makes the value match in full and also rules out an "overwritten
      // by" note.
      EXPECT_NE(map.find(std::string(site.symbol) + " = " + site.stated + "\n"), std::string::npos);
      const std::uint32_t address = link.image.symbols.at(std::string(site.symbol));
      // Looks for the segment that holds the patch site. Comparing the distance from the segment's
      // start avoids adding address and size, which could wrap in 32 bits.
      const package::Segment* home = nullptr;
      for (const package::Segment& segment : image->segments)
        if (segment.address <= address && address - segment.address < segment.data.size()) home = &segment;
      // Stops the test before the null pointer would be used.
      ASSERT_NE(home, nullptr);
      // Only bits 19 to 0 carry the patched value; the mask drops the rest of the instruction
      // word, which is not zero.
      EXPECT_EQ(load_le32(home->data.data() + (address - home->address)) & 0xFFFFF, site.value(tile));
    }
  }
}

// Sites that share a word: listed by address, each with the later patch that
// writes over it; a missing site comes last.
TEST(LinkMap, PatchSitesInAddressOrderWithWhatOverwritesThem) {
  const auto object = zeq::test::yaml_object(small_runtime());
  // Not const, because the symbol table is edited after the link. The patch-site block takes its
  // addresses from this table and not from the link's record.
  Linked link = link_small_runtime(object);
  auto& symbols = link.image.symbols;
  // Both sites now lie at 0x4c01c. The worker base is patched later, so the sync context's line
  // gets the note.
  symbols[std::string(zeq21::WORKER_BASE_SYMBOL)] = symbols.at(std::string(zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL));
  // Moves the site to 0x4c026, two bytes into the word at 0x4c024. The four-byte words share two
  // bytes, which makes the overwrite a partial one.
  symbols[std::string(zeq21::COMPLETION_ADDRESS_SYMBOL)] = symbols.at(std::string(zeq21::PRNG_SEED_BASE_SYMBOL)) + 2;
  // Without the symbol the site has no address, but its value is still stated, since that comes
  // from the layout.
  symbols.erase(std::string(zeq21::PROGRAM_ADDRESS_SYMBOL));
  const MapObject objects[] = {{"runtime.o", "runtime.S"}};
  const std::string map = format_link_map(link.image, objects, TileLayout{64, CODE_ADDRESS, 8});
  // The patch sites are the map's last block, so the rest of the text is exactly that block.
  const std::string block = map.substr(map.find("per-tile patch sites"));
  // Of two overlapping sites only the one patched earlier carries a note. The two at 0x4c01c keep
  // their patch order because the sort is stable.
  EXPECT_EQ(block,
            "per-tile patch sites: setzi immediates (bits 19..0), tiles 0 to 63, by address\n"
            "  0x0004c01c zeq_stack_static_worker_sync_context_base = tile * 8"
            " (overwritten by zeq_stack_static_worker_base)\n"
            "  0x0004c01c zeq_stack_static_worker_base = 0x000580e0\n"
            "  0x0004c024 zeq_stack_static_prng_seed_base = (tile + 1) * 8"
            " (partly overwritten by zeq_stack_static_completion_address)\n"
            "  0x0004c026 zeq_stack_static_completion_address = 0x00058000\n"
            "  missing zeq_stack_static_program_address = 0x0004c044\n");
}

#ifdef ZEQ_SDK_DIR

const std::filesystem::path SDK = ZEQ_SDK_DIR;

// One run of zeq-codegen in a scratch directory of its own. The run happens in the constructor, so
// its status and output can be read as soon as the object exists.
struct Build {
  ScratchDir scratch;
  zeq::test::ProgramRun run;

  explicit Build(std::vector<std::string> extra) {
    // 64 is the smallest tile count the driver accepts.
    std::vector<std::string> argv = {
        test::codegen_tool(), (scratch / "p.zeqexe").string(), "--sdk", SDK.string(), "--tiles", "64"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The kernel cache lies in this build's scratch directory, so no build picks up what another
    // one left there.
    run = run_program(argv, {{"TMPDIR", scratch.path().string()},
                             {"ZEQ_KERNEL_CACHE", (scratch / "cache").string()},
                             {"ZEQ_LOG", std::nullopt}});
  }
  std::filesystem::path path(const std::string& name) const { return scratch / name; }
};

TEST(LinkMapBuild, DefaultRuntimeShowsItsRoots) {
  const ScratchDir maps;
  const auto map = maps / "p.map";
  Build with_map({"--map", map.string()});
  ASSERT_EQ(with_map.run.status, 0) << with_map.run.err;
  EXPECT_EQ(with_map.run.err, "");
  const std::string text = read_text(map);
  // The entry and the completion routine share .text. The walk takes the
  // last root off its work list first, so .text is live from the completion
  // routine.
  EXPECT_NE(text.find("roots\n  entry zeq_stack_static_start in .text(0:1)\n"
                      "  retained zeq_stack_static_complete in .text(0:1)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" .text(0:1)\n    live: retained symbol zeq_stack_static_complete\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" zeq_stack_static_complete\n"), std::string::npos) << text;
  EXPECT_NE(text.find("per-tile patch sites: setzi immediates (bits 19..0), tiles 0 to 63, by address\n"),
            std::string::npos);

  // The same build without --map writes the same package.
  Build without_map({});
  ASSERT_EQ(without_map.run.status, 0) << without_map.run.err;
  // The summary starts with the package's path, which differs between the two scratch directories,
  // so the lines are compared from " tiles=" on.
  EXPECT_EQ(without_map.run.out.substr(without_map.run.out.find(" tiles=")),
            with_map.run.out.substr(with_map.run.out.find(" tiles=")));
  EXPECT_EQ(read_text(without_map.path("p.zeqexe")), read_text(with_map.path("p.zeqexe")));

  // "--map -": the same map on standard output, then the summary line; the
  // object is named with the source it was compiled from.
  Build to_output({"--map", "-"});
  ASSERT_EQ(to_output.run.status, 0) << to_output.run.err;
  EXPECT_EQ(to_output.run.err, "");
  // Includes this build's own package path, so the position found is the start of the summary and
  // everything before it is the map.
  const std::string summary = "package=" + to_output.path("p.zeqexe").string() + " tiles=64 ";
  const auto at = to_output.run.out.find(summary);
  ASSERT_NE(at, std::string::npos) << to_output.run.out;
  const std::string printed = to_output.run.out.substr(0, at);
  EXPECT_TRUE(printed.starts_with("zeq-codegen link map\n")) << printed;
  EXPECT_NE(printed.find(" from " ZEQ_SOURCE_DIR "/device/static_runtime.S\n"), std::string::npos) << printed;
  // Compared from the roots on, because the objects block above them names a file in each build's
  // own cache.
  EXPECT_EQ(printed.substr(printed.find("\nroots\n")), text.substr(text.find("\nroots\n")));
  // One line break from the summary's start to the end of the output means that the summary is a
  // single line and the last one.
  EXPECT_EQ(std::count(to_output.run.out.begin() + static_cast<std::ptrdiff_t>(at), to_output.run.out.end(), '\n'), 1);
}

// The symbols file of the default runtime: what tools that read nm's output
// take (sorted by address, three fields, eight hexadecimal digits), with
// every symbol the map lists at the map's address; "--symbols -" prints it
// after the map, before the summary line; the package is the same.
TEST(LinkMapBuild, SymbolsFileHoldsTheMapsSymbols) {
  const ScratchDir out;
  Build build({"--map", (out / "p.map").string(), "--symbols", (out / "p.sym").string()});
  ASSERT_EQ(build.run.status, 0) << build.run.err;
  const std::string symbols = read_text(out / "p.sym");
  EXPECT_TRUE(symbols.starts_with("0004c018 T zeq_stack_static_start\n")) << symbols;
  EXPECT_TRUE(symbols.ends_with("0004c0f0 d context\n")) << symbols;

  // sort -c only checks the order and reports through its exit status. With eight digits on every
  // line, text order is also address order.
  const auto sorted = run_program({"/usr/bin/sort", "-c", (out / "p.sym").string()});
  EXPECT_EQ(sorted.status, 0) << sorted.err;
  // Prints the number of lines and the number of malformed ones; adding 0 prints a count that was
  // never set as 0.
  const auto checked = run_program(
      {"/usr/bin/awk",
       "NF != 3 || length($1) != 8 || $1 ~ /[^0-9a-f]/ || $2 !~ /^[TtDd]$/ { bad++ } END { print NR, bad + 0 }",
       (out / "p.sym").string()});
  EXPECT_EQ(checked.out, "12 0\n") << checked.err;

  // Every "    0x... NAME" symbol line of the map's retained sections, as
  // "ADDRESS NAME" against the file's lines without their type letters.
  std::set<std::string> in_file;
  // In "0004c018 T name" the address and its space fill the first 9 characters, the type letter
  // and its space the next two, and the name starts at 11. The file ends in a line break, so the
  // last step puts `at` at symbols.size() and ends the loop.
  for (std::size_t at = 0; at < symbols.size(); at = symbols.find('\n', at) + 1)
    in_file.insert(symbols.substr(at, 9) + symbols.substr(at + 11, symbols.find('\n', at) - at - 11));
  const std::string map = read_text(out / "p.map");
  const auto first = map.find("retained sections, by address\n");
  // Cut down to the retained sections. In this block, section lines are indented by two spaces and
  // live lines do not start with 0x, so the pattern below finds symbol lines only.
  const std::string sections = map.substr(first, map.find("\nreachable sections") - first);
  std::set<std::string> in_map;
  // The 7 skipped characters are the line break, four spaces and "0x". The end is searched from at
  // + 1, past the line break that begins the match.
  for (std::size_t at = sections.find("\n    0x"); at != std::string::npos; at = sections.find("\n    0x", at + 1))
    in_map.insert(sections.substr(at + 7, sections.find('\n', at + 1) - at - 7));
  // The count is checked on its own, since two empty sets would also be equal.
  EXPECT_EQ(in_map.size(), 12u);
  EXPECT_EQ(in_file, in_map);

  Build plain({});
  ASSERT_EQ(plain.run.status, 0) << plain.run.err;
  EXPECT_EQ(read_text(plain.path("p.zeqexe")), read_text(build.path("p.zeqexe")));

  // The options are given in the opposite order to the expected output, which shows that the map
  // is printed first regardless.
  Build to_output({"--symbols", "-", "--map", "-"});
  ASSERT_EQ(to_output.run.status, 0) << to_output.run.err;
  const std::string printed = to_output.run.out;
  const auto symbols_at = printed.find("0004c018 T zeq_stack_static_start\n");
  ASSERT_NE(symbols_at, std::string::npos) << printed;
  EXPECT_TRUE(printed.starts_with("zeq-codegen link map\n"));
  EXPECT_EQ(printed.substr(symbols_at, symbols.size()), symbols);
  // The summary has to follow the last symbol line directly.
  EXPECT_TRUE(printed.substr(symbols_at + symbols.size()).starts_with("package=")) << printed;
}

// A source stamped ahead of the build is compiled and used, but its products
// are not kept: the map names no cache object that does not exist.
TEST(LinkMapBuild, AnObjectNotKeptInTheCacheIsNamedAsSuch) {
  const ScratchDir sources;
  const auto source = sources / "runtime.S";
  // Works on a copy so that the time stamp of the real source is left alone.
  std::filesystem::copy_file(ZEQ_SOURCE_DIR "/device/static_runtime.S", source);
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, {4'102'444'800, 0}};  // modified in 2100
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  Build build({"--runtime-source", source.string(), "--map", "-"});
  ASSERT_EQ(build.run.status, 0) << build.run.err;
  EXPECT_NE(build.run.out.find("objects\n  0 (not cached) from " + source.string() + "\n"), std::string::npos)
      << build.run.out;
  // No cache object may be named anywhere in the output, not just in the objects block.
  EXPECT_EQ(build.run.out.find("kernel.o"), std::string::npos) << build.run.out;
}

TEST(LinkMapBuild, ABuildThatFailsValidationLeavesItsMap) {
  // The default runtime with its code grown past the completion area.
  const ScratchDir sources;
  const auto runtime = sources / "big.S";
  // The padding goes into .text, which the entry keeps live, so the linker cannot discard it. From
  // 0x4c018, 0xc000 bytes alone reach 0x58018, past the completion area's start at 0x58000.
  zeq::test::write_file(runtime, zeq::test::runtime_source() + "\n        .text\n        .zero 0xc000\n");
  Build build({"--runtime-source", runtime.string(), "--map", (sources / "big.map").string(), "--symbols",
               (sources / "big.sym").string()});
  // The build must fail, yet both files are read back below: they have to be written before the
  // tiles are validated, so that the map can explain the overlap.
  EXPECT_EQ(build.run.status, 1);
  EXPECT_NE(build.run.err.find("overlapping segments on tile 0"), std::string::npos) << build.run.err;
  const std::string text = read_text(sources / "big.map");
  // The note stands on the piece with the higher address, here the completion area, and names the
  // earlier piece that reaches into it.
  EXPECT_NE(text.find(" completion area overlaps runtime segment\n"), std::string::npos) << text;
  EXPECT_TRUE(read_text(sources / "big.sym").starts_with("0004c018 T zeq_stack_static_start\n"));
}

TEST(LinkMapBuild, AMapThatCannotBeWrittenFailsTheBuild) {
  // The parent directory does not exist, so the file cannot be created there.
  Build build({"--map", "/nonexistent-directory/p.map"});
  EXPECT_EQ(build.run.status, 1);
  // A failed map write ends the build before the summary line, and the last check shows that no
  // package is left behind either.
  EXPECT_EQ(build.run.out, "");
  EXPECT_EQ(build.run.err,
            "Error: write map /nonexistent-directory/p.map\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(build.path("p.zeqexe")));

  // The symbols file follows the same rule, with its own wording in the error.
  Build symbols({"--symbols", "/nonexistent-directory/p.sym"});
  EXPECT_EQ(symbols.run.status, 1);
  EXPECT_EQ(symbols.run.err,
            "Error: write symbols file /nonexistent-directory/p.sym\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(symbols.path("p.zeqexe")));
}

#endif

}  // namespace
}  // namespace zeq::driver
