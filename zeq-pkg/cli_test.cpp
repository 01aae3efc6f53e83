// zeq-pkg run as the built binary on packages built by the built zeq-codegen
// with the SDK stand-in: show (text and JSON), diff, disasm, run (of the
// default runtime and of runtimes edited to store 2, loop forever or jump
// into data), the error reports for files that are not packages, usage
// errors, and the reader's round trip of the default 1472-tile package.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "package/reader.hpp"
#include "package/sink.hpp"
#include "package/writer.hpp"
#include "support/bytes.hpp"
#include "support/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/json.hpp"
#include "testing/package_run.hpp"
#include "testing/pattern.hpp"
#include "testing/printers.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"
#include "zeq-pkg/describe.hpp"

namespace zeq::pkg {
namespace {

using package::Application;
using test::ProgramRun;
using test::read_bytes;

// AddressSanitizer reserves terabytes of address space for its shadow memory,
// so no limit on the address space can apply in the sanitized build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SPACE_LIMITS = false;
#else
// Taken whenever __SANITIZE_ADDRESS__ is not defined. Three places depend on it: pkg_limited puts
// the ulimit in front of its command, RunTraceStreams asks for 8000000 steps rather than 100000,
// and OutOfMemoryIsAnErrorReport runs rather than being skipped.
constexpr bool ADDRESS_SPACE_LIMITS = true;
#endif

// What a build's summary line says about the package it wrote.
struct Built {
  // The address at which the runtime starts, read from the entry=0x... field; the tests expect
  // 0x4c018, just after the 8-byte entry stub at 0x4c010.
  std::uint32_t entry = 0;
  // The address of the generated code, which is also the end of the runtime's segment. It moves
  // with the size of the runtime, so the tests derive addresses and byte counts from it instead of
  // writing them down. Both fields stay 0 when the summary line did not match.
  std::uint32_t program = 0;
};

// Packages built once for the whole test run by test_packages.cmake (which
// says what each one is), copied into one scratch directory per process that
// is also the working directory of every run (so paths print as plain names).
class Packages : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The scratch directory has to exist first,
  // because path(), env() and every run dereference scratch_; the summary can be read only after
  // the copy. A failed assertion leaves this function early, with p64_ still zero.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<test::ScratchDir>();
    const std::filesystem::path built = ZEQ_PKG_TEST_PACKAGES;
    // Looks for one known file before the copy, so that a test run without built packages stops
    // with a message that says how to get them, not with a filesystem exception from the copy.
    ASSERT_TRUE(std::filesystem::exists(built / "p64.zeqexe.summary"))
        << built << " holds no packages: ctest builds them first (the test PackagesFixture.Build)";
    // The target directory exists already, so the contents of `built` land directly in it and a
    // test can name a package plainly, as p64.zeqexe.
    std::filesystem::copy(built, scratch_->path(), std::filesystem::copy_options::recursive);
    p64_ = summary_of(test::read_text(path("p64.zeqexe.summary")));
  }
  // Destroys the directory object at the end of the suite, not during static destruction. Nothing
  // that goes through scratch_ may be called after this.
  static void TearDownTestSuite() { scratch_.reset(); }

  // Turns a plain package name into a path this process can open. The tool's own runs do not need
  // it, since their working directory is the scratch directory; passing the full path to them
  // would change the names they print.
  static std::filesystem::path path(const std::string& name) { return *scratch_ / name; }

 public:
  // pkg_reading is a free function outside the fixture, so it cannot reach the protected env() and
  // scratch_; this and directory() hand it the same environment and working directory that pkg()
  // uses.
  static test::EnvChanges env_for_tests() { return env(); }
  static std::filesystem::path directory() { return scratch_->path(); }

 protected:
  // The environment changes shared by every run of the tools. Temporary files and the kernel cache
  // are pointed into the scratch directory, and the last two variables get no value, because the
  // tests compare whole outputs and those must not vary with the caller's settings.
  static test::EnvChanges env() {
    return {{"TMPDIR", scratch_->path().string()},
            {"ZEQ_KERNEL_CACHE", (*scratch_ / "cache").string()},
            {"KVASSEL_SDK_ENABLED", std::nullopt},
            {"ZEQ_LOG", std::nullopt}};
  }

  // Extracts the two addresses from a build's summary line. It returns a value, so it cannot use
  // the ASSERT macros, which need a void function: a line that does not match is recorded as a
  // failure and gives a zeroed Built, and the test goes on.
  static Built summary_of(const std::string& line) {
    // The groups leave out the 0x prefix and hold hexadecimal digits alone. Being static, the
    // pattern is built once and reused by later calls.
    static const test::Pattern SUMMARY("package=.* tiles=[0-9]+ entry=0x([0-9a-f]+) program=0x([0-9a-f]+) .*\n");
    const auto m = SUMMARY.match(line);
    EXPECT_TRUE(m) << line;
    if (!m) return {};
    // Base 16 is given explicitly because the captured text has no prefix: "4c018" becomes
    // 0x4c018, which is 311320.
    return Built{static_cast<std::uint32_t>(std::stoul((*m)[1], nullptr, 16)),
                 static_cast<std::uint32_t>(std::stoul((*m)[2], nullptr, 16))};
  }

  // Builds a package from inside a test, for one whose source the test writes itself. The output
  // name comes first and the options last; file names in the options, such as small.S, resolve in
  // the scratch directory because the build runs there. A failed build is reported with the tool's
  // error text, and its output still goes to summary_of, which then reports a second failure.
  static Built build(const std::string& output, std::vector<std::string> options) {
    std::vector<std::string> argv = {test::codegen_tool(), output, "--sdk", test::sdk_root().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProgramRun run = test::run_program(argv, env(), scratch_->path());
    EXPECT_EQ(run.status, 0) << run.err;
    return summary_of(run.out);
  }

  // Runs zeq-pkg on the given arguments and collects status, signal, output and errors. The caller
  // leaves the program name out; it is put in front here. The list is taken by value, so the
  // caller's vector is not changed and can be reused for messages.
  static ProgramRun pkg(std::vector<std::string> args) {
    args.insert(args.begin(), test::pkg_tool());
    return test::run_program(args, env(), scratch_->path());
  }

  // zeq-pkg under a limit of 512 MiB of address space (RLIMIT_AS), with
  // standard output sent to `out` (a path, e.g. /dev/null): a command whose
  // memory grows with what a package claims, rather than with its size,
  // fails under it. The sanitized build runs the same commands without the
  // limit (ADDRESS_SPACE_LIMITS); the normal build checks the bound.
  static ProgramRun pkg_limited(std::vector<std::string> args, const std::string& out = "") {
    // ulimit -v counts in KiB, so 524288 is 512 MiB. The && keeps the command from running without
    // its limit should the shell refuse to set it.
    const std::string limit = ADDRESS_SPACE_LIMITS ? "ulimit -v 524288 && " : "";
    // The word "sh" becomes $0 of the script, so "$@" is the tool and its arguments, passed on
    // with their quoting intact. exec replaces the shell, so the status and signal seen by the
    // test are those of zeq-pkg itself. `out` is pasted into the script as shell text and must
    // therefore be a plain path without spaces or special characters.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", out.empty() ? limit + "exec \"$@\"" : limit + "exec \"$@\" >" + out, "sh", test::pkg_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, env(), scratch_->path());
  }

  // Writes a model through Application::write, in contrast to write_unvalidated below. The file is
  // written only after the model was serialised into memory. ASSERT_TRUE leaves just this helper,
  // so after a failure the test goes on without the file.
  static void write_package(const std::string& name, const Application& application) {
    package::MemorySink sink;
    ASSERT_TRUE(application.write(sink).has_value());
    test::write_file(path(name), sink.bytes);
  }

  // Reads a package back as a model. The error() in the message is evaluated only when the
  // expectation fails, so it is not touched on success. After a failure the caller gets an empty
  // model without tiles.
  static Application read(const std::string& name) {
    auto application = package::read_application(read_bytes(path(name)));
    EXPECT_TRUE(application.has_value()) << application.error();
    return application ? *application : Application{};
  }

  // Static because all tests share one directory: a file that one test writes is visible to those
  // that run later in the same process, so tests pick distinct names for the packages they make.
  // It is a pointer so that the directory is made in SetUpTestSuite and not at program start.
  static std::unique_ptr<test::ScratchDir> scratch_;
  // The addresses from p64's build, read once in SetUpTestSuite and only read afterwards.
  static Built p64_;
};

std::unique_ptr<test::ScratchDir> Packages::scratch_;
Built Packages::p64_;

// Fixes the complete text form of show for one package. Sizes that follow from addresses can be
// checked by hand: the window is 0x9c000, or 638976 bytes, and the data segment is 0x586e0 -
// 0x58000 = 0x6e0, or 1760 bytes, of which only 4 are stored in the file.
TEST_F(Packages, ShowPrintsTheHeaderAndTheTileTable) {
  const auto run = pkg({"show", "p64.zeqexe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The runtime ends where the generated code starts; both come from the build.
  EXPECT_EQ(p64_.entry, 0x4c018u);
  const std::uint32_t program = p64_.program;
  // The runtime's row takes program - 0x4c018 twice, once for memory size and once for data size,
  // because that segment has no zero-filled tail; the widths 11 and 9 align it with the other
  // rows. A runtime ending at 0x4c110 would show 248 in both columns. The row after it is the
  // generated code, two words long.
  EXPECT_EQ(run.out, fmt::format("Package p64.zeqexe\n"
                                 "  File size:          {} bytes\n"
                                 "  Schema version:     3\n"
                                 "  Compiler version:   0.1.0\n"
                                 "  Target:             zeq21\n"
                                 "  Memory window:      0x0004c000-0x000e8000 (638976 bytes)\n"
                                 "  Tiles:              64 (physical 0-63)\n"
                                 "\n"
                                 "Outputs (1):\n"
                                 "  completion: u32 [1]\n"
                                 "    tile 0: 0x00058000-0x00058004 (4 bytes), file offset 0x0\n"
                                 "\n"
                                 "Entry points (1):\n"
                                 "  run: command 0, external syncs 0\n"
                                 "\n"
                                 "Tile 0: entry 0x0004c010, command 0x00000000, diagnostic 0x00058000\n"
                                 "  Address    End        Memory size  Data size  Flags\n"
                                 "  0x0004c010 0x0004c018           8          8  r-x\n"
                                 "  0x0004c018 {} {:>11}  {:>9}  r-x\n"
                                 "  {} {}           8          8  r-x\n"
                                 "  0x00058000 0x000586e0        1760          4  rw-\n"
                                 "  All 64 tiles have this segment layout.\n",
                                 std::filesystem::file_size(path("p64.zeqexe")), fmt::format("0x{:08x}", program),
                                 program - 0x4c018, program - 0x4c018, fmt::format("0x{:08x}", program),
                                 fmt::format("0x{:08x}", program + 8)));
}

// Selects the last tile and then the first number past it. Tile numbers start at 0, so 64 tiles
// end at 63.
TEST_F(Packages, ShowAnotherTile) {
  const auto run = pkg({"show", "p64.zeqexe", "--tile", "63"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nTile 63: entry 0x0004c010, command 0x00000000, diagnostic 0x00058000\n"),
            std::string::npos);
  EXPECT_TRUE(run.out.ends_with("  All 64 tiles have this segment layout.\n")) << run.out;

  // 64 is a well-formed number, so this is no usage error with status 2: whether the tile exists
  // is known only once the package has been read. Nothing may have reached standard output by
  // then.
  const auto missing = pkg({"show", "p64.zeqexe", "--tile", "64"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: p64.zeqexe has no physical tile 64 (it has tiles 0-63)\n");
}

// A pipe is read as a stream, with the same result as the file.
TEST_F(Packages, ShowReadsAPipe) {
  const auto file = pkg({"show", "p64.zeqexe"});
  // The tool's path is passed as $0 so that the script needs no quoting of its own. The status of
  // a pipeline is that of its last command, here zeq-pkg and not cat.
  const auto piped = test::run_program({"/bin/sh", "-c", "cat p64.zeqexe | \"$0\" show /dev/stdin", test::pkg_tool()},
                                       env(), scratch_->path());
  ASSERT_EQ(piped.status, 0) << piped.err;
  // The first lines differ in the file name, so both outputs are compared from their first newline
  // on. The assertion above comes first because substr throws when find returns npos, as it would
  // for a failed run with no output.
  EXPECT_EQ(piped.out.substr(piped.out.find('\n')), file.out.substr(file.out.find('\n')));
  EXPECT_TRUE(piped.out.starts_with("Package /dev/stdin\n")) << piped.out;
}

// The size of the array of numbers that member `key` of a JSON document
// holds, counted in the text: the test code is unoptimised, and parsing
// millions of numbers into a document would take it longer than all the rest
// it does. Numbers hold no commas, so the commas between the brackets count.
std::size_t number_array_size(std::string_view document, std::string_view key) {
  // The text searched for has to match the printer's layout exactly, with one space between the
  // colon and the bracket. A missing member gives 0, which fails the caller's comparison.
  const std::string member = fmt::format("\"{}\": [", key);
  const std::size_t open = document.find(member);
  if (open == std::string_view::npos) return 0;
  const std::size_t first = open + member.size();
  // The first closing bracket ends the array because its items are plain numbers; a nested array
  // would cut the count short.
  const std::size_t close = document.find(']', first);
  if (close == std::string_view::npos) return 0;
  const std::string_view items = document.substr(first, close - first);
  // An array with nothing but white space between its brackets has no commas, and the formula
  // below would count it as one item.
  if (items.find_first_not_of(" \n") == std::string_view::npos) return 0;
  // There is one comma fewer than there are items: "1, 2, 3" has two commas and gives 3.
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), ',')) + 1;
}

// The JSON document, read back into a model with the field names as keys.
package::Segment segment_from(const nlohmann::json& j) {
  // Data is printed as one string with two hexadecimal digits per byte, in memory order.
  const std::string hex = j.at("data");
  // std::stoul would accept upper-case digits as well, and the decoded bytes would compare equal,
  // so the case of the digits has to be checked on the text itself.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << "lower-case hex only";
  std::vector<std::uint8_t> data;
  // Takes two digits at a time: "18c00419" gives the bytes 0x18, 0xc0, 0x04, 0x19. Writing the
  // bound as i + 1 < size avoids subtracting from the size, which would wrap for an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  // flags_text is not part of the model, so the comparison of the rebuilt Application could not
  // notice a wrong one. It is checked here against the numeric flags.
  EXPECT_EQ(j.at("flags_text"), format_flags(j.at("flags")));
  return {j.at("address"), j.at("memory_size"), std::move(data), j.at("flags")};
}

// Rebuilds inputs, outputs and weights, which share one form. at() throws for a missing key, so a
// field dropped from the JSON fails the test instead of leaving a default value behind. The
// members are filled by position, so their order must follow that of package::Binding and its
// slices.
std::vector<package::Binding> bindings_from(const nlohmann::json& list) {
  std::vector<package::Binding> out;
  for (const auto& j : list) {
    package::Binding binding{j.at("name"), j.at("dtype"), j.at("shape").get<std::vector<std::uint32_t>>(), {}};
    for (const auto& s : j.at("slices"))
      binding.slices.push_back({s.at("physical_tile"), s.at("tile_address"), s.at("file_offset"), s.at("size")});
    out.push_back(std::move(binding));
  }
  return out;
}

// Used for the inputs and the outputs of a host call; like the bindings, the four numbers are
// placed by position.
std::vector<package::HostSlice> host_slices_from(const nlohmann::json& list) {
  std::vector<package::HostSlice> out;
  for (const auto& s : list) out.push_back({s.at("page"), s.at("page_offset"), s.at("file_offset"), s.at("size")});
  return out;
}

// The inverse of show --json: it builds an Application from the document alone, so that equality
// with the model read from the file proves the JSON lost nothing that the model's comparison
// covers. A field added to the model has to be read here as well, or it keeps its default and the
// comparison fails for packages that set it.
Application application_from(const nlohmann::json& j) {
  Application app;
  app.compiler_version = j.at("compiler_version");
  for (const auto& t : j.at("tiles")) {
    package::TileImage tile{
        t.at("physical_tile"), t.at("entry_point"), t.at("command_address"), t.at("diagnostic_address"), {}};
    for (const auto& s : t.at("segments")) tile.segments.push_back(segment_from(s));
    app.tiles.push_back(std::move(tile));
  }
  app.inputs = bindings_from(j.at("inputs"));
  app.outputs = bindings_from(j.at("outputs"));
  app.weights = bindings_from(j.at("weights"));
  // The host exchange is a nested object with pages, attach order and calls. The page and batch
  // lists belong together by index and order, so they are read in the order in which they are
  // printed.
  const auto& e = j.at("host_exchange");
  app.host_exchange.startup_mark = e.at("startup_mark");
  app.host_exchange.command_page = e.at("command_page");
  app.host_exchange.command_offset = e.at("command_offset");
  for (const auto& p : e.at("pages")) app.host_exchange.pages.push_back({p.at("index"), p.at("size")});
  app.host_exchange.attach_order = e.at("attach_order").get<std::vector<std::uint32_t>>();
  for (const auto& c : e.at("calls"))
    app.host_exchange.calls.push_back({c.at("name"), c.at("command"), c.at("phases"), host_slices_from(c.at("inputs")),
                                       host_slices_from(c.at("outputs")), c.at("invocations"),
                                       c.at("input_batch_ends").get<std::vector<std::uint32_t>>(),
                                       c.at("output_batch_ends").get<std::vector<std::uint32_t>>()});
  for (const auto& p : j.at("entry_points"))
    app.entry_points.push_back({p.at("name"), p.at("command"), p.at("external_syncs")});
  for (const auto& w : j.at("device_config_writes"))
    app.device_config_writes.push_back({w.at("offset"), w.at("value")});
  return app;
}

TEST_F(Packages, ShowJsonIsTheModelTheBuildWrote) {
  const auto run = pkg({"show", "p64.zeqexe", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto document = test::parse_ordered_json(run.out);
  // The ordered parser keeps the members as printed, so begin() is the first one in the text; a
  // plain nlohmann::json sorts its keys and could not show this.
  EXPECT_EQ(document.begin().key(), "format");
  EXPECT_EQ(document.at("format"), "zeq-pkg show");
  EXPECT_EQ(document.at("format_version"), 1);
  EXPECT_EQ(document.at("file"), "p64.zeqexe");
  EXPECT_EQ(document.at("file_size"), std::filesystem::file_size(path("p64.zeqexe")));
  EXPECT_EQ(document.at("schema_version"), 3);
  EXPECT_EQ(document.at("target"), "zeq21");
  EXPECT_EQ(document.at("tile_memory_base"), 0x4c000);
  EXPECT_EQ(document.at("tile_memory_size"), 0x9c000);
  const Application from_json = application_from(document);
  const Application built = read("p64.zeqexe");
  // Stops the test here on a wrong count, because the next line indexes into the tiles.
  ASSERT_EQ(from_json.tiles.size(), 64u);
  // One tile and two lists are compared before the whole model, so a mismatch there is reported on
  // a small part. The whole comparison is wrapped in EXPECT_TRUE, which does not try to print two
  // complete models.
  EXPECT_EQ(from_json.tiles[7], built.tiles[7]);
  EXPECT_EQ(from_json.outputs, built.outputs);
  EXPECT_EQ(from_json.entry_points, built.entry_points);
  EXPECT_TRUE(from_json == built);

  // With --tile the array holds just the chosen tile, so tile 9 of the package is found at index 0
  // of the document.
  const auto tile = test::parse_json(pkg({"show", "p64.zeqexe", "--json", "--tile", "9"}).out);
  ASSERT_EQ(tile.at("tiles").size(), 1u);
  EXPECT_EQ(application_from(tile).tiles[0], built.tiles[9]);
}

TEST_F(Packages, DiffOfAPackageWithItselfIsEmpty) {
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"diff", "p64.zeqexe", "p64.zeqexe"};
    if (*json) args.push_back(json);
    const auto run = pkg(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Identical packages still give a complete document with --json, with an empty list of
    // differences, so a reader can parse the output without looking at the status first. Comparing
    // the text also fixes the order of the members and the two-space layout.
    EXPECT_EQ(run.out, *json ? "{\n  \"format\": \"zeq-pkg diff\",\n  \"format_version\": 1,\n  \"files\": [\n"
                               "    \"p64.zeqexe\",\n    \"p64.zeqexe\"\n  ],\n  \"differences\": []\n}\n"
                             : "");
    EXPECT_EQ(run.err, "");
  }
  // A copy is the same package.
  std::filesystem::copy_file(path("p64.zeqexe"), path("copy.zeqexe"),
                             std::filesystem::copy_options::overwrite_existing);
  // The names of the two files differ but their contents do not, so a name is no difference.
  EXPECT_EQ(pkg({"diff", "p64.zeqexe", "copy.zeqexe"}).status, 0);
}

// Tiles 0 to 63 are alike in both packages and so give no line. The surplus tiles are folded into
// one range, and B stands for the second package named.
TEST_F(Packages, DiffOf64And128Tiles) {
  const auto run = pkg({"diff", "p64.zeqexe", "p128.zeqexe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, fmt::format("file size: {} -> {}\n"
                                 "tile count: 64 -> 128\n"
                                 "tiles 64-127: only in B\n",
                                 std::filesystem::file_size(path("p64.zeqexe")),
                                 std::filesystem::file_size(path("p128.zeqexe"))));
}

// The expected text is computed from the two models, not written down, so the test survives a
// runtime whose changed instruction moves.
TEST_F(Packages, DiffOfRuntimesThatDifferInOneInstruction) {
  // Where the changed instruction lies: the first byte that differs in tile 0.
  const Application a = read("p64.zeqexe");
  const Application b = read("q64.zeqexe");
  // Segment 0 is the entry stub at 0x4c010 and segment 1 the runtime; the assertion on the address
  // checks this before anything is derived from it.
  const auto& runtime_a = a.tiles[0].segments[1];
  const auto& runtime_b = b.tiles[0].segments[1];
  ASSERT_EQ(runtime_a.address, 0x4c018u);
  // std::mismatch below is given no end for the second range and reads as many bytes from it as
  // the first one holds, so the sizes must be equal first.
  ASSERT_EQ(runtime_a.data.size(), runtime_b.data.size());
  const auto first = std::mismatch(runtime_a.data.begin(), runtime_a.data.end(), runtime_b.data.begin());
  // Without a difference the iterator would be the end of the data, and the indexing with `at`
  // further down would run past it.
  ASSERT_NE(first.first, runtime_a.data.end());
  // The offset of the change within the segment. Words are stored low byte first: 0x19e00001,
  // setzi m14, 0x1, lies in memory as 01 00 e0 19, and loading 2 instead changes only the first of
  // the four bytes. The offset is therefore a multiple of 4.
  const std::size_t at = static_cast<std::size_t>(first.first - runtime_a.data.begin());
  EXPECT_EQ(at % 4, 0u) << "the immediate's low bits lie in the word's first byte";

  const auto run = pkg({"diff", "p64.zeqexe", "q64.zeqexe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // All 64 tiles carry the same change at the same place, so they share one line. The address is
  // the segment's start plus the offset.
  EXPECT_EQ(run.out,
            fmt::format("tiles 0-63: segment 0x0004c018: 1 byte differs, first at 0x{:08x}: {:02x} -> {:02x}\n",
                        0x4c018 + at, runtime_a.data[at], runtime_b.data[at]));

  const auto json = pkg({"diff", "p64.zeqexe", "q64.zeqexe", "--json"});
  EXPECT_EQ(json.status, 1);
  // In the JSON form, tiles are a list of ranges, each a pair of first and last number, so tiles
  // 0-63 are [[0, 63]]. The text's one line is split into subject, aspect, before and after, with
  // the bytes as two-digit strings.
  EXPECT_EQ(test::parse_json(json.out),
            (nlohmann::json{{"format", "zeq-pkg diff"},
                            {"format_version", 1},
                            {"files", {"p64.zeqexe", "q64.zeqexe"}},
                            {"differences",
                             {{{"tiles", {{0, 63}}},
                               {"subject", "segment 0x0004c018"},
                               {"aspect", fmt::format("1 byte differs, first at 0x{:08x}", 0x4c018 + at)},
                               {"before", fmt::format("{:02x}", runtime_a.data[at])},
                               {"after", fmt::format("{:02x}", runtime_b.data[at])}}}}}));
}

// The model written as it is, without validation.
void write_unvalidated(const std::filesystem::path& path, const Application& application) {
  // Builds the Cap'n Proto message from the model and writes it out framed. The tests use it for
  // models whose defect has to reach the reader.
  capnp::MallocMessageBuilder message;
  ASSERT_TRUE(package::build_message(message, application).has_value());
  // O_TRUNC drops the contents of an earlier file of the same name, which could otherwise leave
  // bytes behind a shorter message. The UniqueFd owns the descriptor; the sink gets just its
  // number, so the UniqueFd has to outlive it, as the order of the declarations ensures.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  package::FileSink sink(fd.get());
  ASSERT_TRUE(package::write_message(message, sink).has_value());
}

// The model of p64 with tile 1 renumbered to 0, written without validation.
void write_invalid_package(const std::filesystem::path& path, Application application) {
  // Gives two tiles the number 0, the defect behind the "duplicate physical tile 0" report. The
  // model is a parameter by value, so the caller's copy keeps its numbering.
  application.tiles[1].physical_tile = 0;
  write_unvalidated(path, application);
}

// Makes one file for each way in which reading can fail and checks that every command reports it
// in the same words. missing.zeqexe is not created at all.
TEST_F(Packages, FilesThatAreNotPackages) {
  const auto size = std::filesystem::file_size(path("p64.zeqexe"));
  auto bytes = read_bytes(path("p64.zeqexe"));
  // Cuts 100 bytes off the end and leaves the segment table at the front whole, so the table still
  // announces the full size. The expected report names both numbers.
  bytes.resize(size - 100);
  test::write_file(path("truncated.zeqexe"), bytes);
  test::write_file(path("empty.zeqexe"), "");
  test::write_file(path("text.zeqexe"), "not a package\n");
  write_invalid_package(path("invalid.zeqexe"), read("p64.zeqexe"));
  // A framed message whose root pointer points far outside it.
  test::write_file(path("garbage.zeqexe"), std::string("\0\0\0\0\1\0\0\0\xfc\xff\xff\x7f\x02\x00\x09\x00", 16));
  std::filesystem::create_directories(path("directory.zeqexe"));

  struct Case {
    std::string file;
    std::string cause;
  };
  // The number for text.zeqexe follows from its first four bytes: "not " read low byte first is
  // 0x20746f6e, or 544501614, and a Cap'n Proto segment table stores the number of segments less
  // one, which gives 544501615.
  const Case cases[] = {
      {"missing.zeqexe", "No such file or directory"},
      {"directory.zeqexe", "Is a directory"},
      {"empty.zeqexe", "invalid package: file is empty"},
      {"truncated.zeqexe", fmt::format("invalid package: file is truncated: the segment table announces {} bytes, "
                                       "the file has {}",
                                       size, size - 100)},
      {"text.zeqexe", "invalid package: segment table announces 544501615 segments, more than 512"},
      {"invalid.zeqexe", "invalid package: duplicate physical tile 0"},
  };
  for (const auto& c : cases) {
    // For diff the bad file is the second operand, after one that reads well, so the run must get
    // as far as the second file and still print nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", c.file}, std::vector<std::string>{"show", "--json", c.file},
          std::vector<std::string>{"diff", "p64.zeqexe", c.file}, std::vector<std::string>{"disasm", c.file},
          std::vector<std::string>{"run", c.file}, std::vector<std::string>{"run", "--json", c.file}}) {
      const auto run = pkg(args);
      // diff, like cmp: 2 for trouble, 1 only for packages that differ.
      EXPECT_EQ(run.status, args[0] == "diff" ? 2 : 1) << c.file << " " << args[0];
      // An exit by signal would be a crash; a bad file has to end in an ordinary report.
      EXPECT_EQ(run.signal, 0) << c.file;
      EXPECT_EQ(run.out, "") << c.file;
      EXPECT_EQ(run.err, fmt::format("Error: read {}\n\nCaused by:\n    {}\n", c.file, c.cause));
    }
  }

  // This file gets past the checks of the framing and fails inside the Cap'n Proto library. The
  // library's wording is not fixed here, just the start of the report. A report with several
  // causes numbers them from 0, while the single causes above stand without a number.
  const auto garbage = pkg({"show", "garbage.zeqexe"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.out, "");
  EXPECT_TRUE(garbage.err.starts_with("Error: read garbage.zeqexe\n\nCaused by:\n    0: Cap'n Proto error: "))
      << garbage.err;
  EXPECT_NE(garbage.err.find("\n    1: "), std::string::npos) << garbage.err;
}

TEST_F(Packages, UsageErrors) {
  // Each command line is wrong in itself, whatever the package holds. The large numbers are the
  // first that do not fit: 4294967296 is 2^32 for --tile and --jobs, and 18446744073709551616 is
  // 2^64 for --max-steps. Zero is refused for --max-steps and --jobs, and hexadecimal for --tile
  // and --max-steps.
  const std::vector<std::string> cases[] = {
      {},
      {"bogus"},
      {"show"},
      {"show", "-", "p64.zeqexe", "-"},
      {"show", "p64.zeqexe", "--tile"},
      {"show", "p64.zeqexe", "--tile", "x"},
      {"show", "p64.zeqexe", "--tile", "-1"},
      {"show", "p64.zeqexe", "--tile", "0x10"},
      {"show", "p64.zeqexe", "--tile", "4294967296"},
      {"show", "p64.zeqexe", "--bogus"},
      {"diff", "p64.zeqexe"},
      {"diff", "p64.zeqexe", "p128.zeqexe", "p64.zeqexe"},
      {"disasm"},
      {"disasm", "p64.zeqexe", "--tile", "x"},
      {"disasm", "p64.zeqexe", "--bogus"},
      {"run"},
      {"run", "p64.zeqexe", "--tile", "-1"},
      {"run", "p64.zeqexe", "--max-steps", "0"},
      {"run", "p64.zeqexe", "--max-steps", "x"},
      {"run", "p64.zeqexe", "--max-steps", "0x10"},
      {"run", "p64.zeqexe", "--max-steps", "18446744073709551616"},
      {"run", "p64.zeqexe", "--max-steps"},
      {"run", "p64.zeqexe", "--tile", "0", "--trace", "--json"},
      {"run", "p64.zeqexe", "--trace"},
      {"run", "p64.zeqexe", "--trace", "--json"},
      {"run", "p64.zeqexe", "--jobs", "0"},
      {"run", "p64.zeqexe", "--jobs", "x"},
      {"run", "p64.zeqexe", "--jobs", "4294967296"},
      {"run", "p64.zeqexe", "--jobs"},
  };
  for (const auto& args : cases) {
    const auto run = pkg(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    // Status 2 sets wrong usage apart from a failed command, which gives 1 for show, disasm and
    // run. The prefix differs too: "error: " in lower case here, "Error: " for failures while a
    // command runs.
    EXPECT_EQ(run.status, 2) << joined << run.err;
    EXPECT_EQ(run.out, "") << joined;
    EXPECT_TRUE(run.err.starts_with("error: ")) << joined << run.err;
    EXPECT_TRUE(run.err.ends_with("\n\nFor more information, try '--help'.\n")) << joined << run.err;
    // The usage line shown is that of the command named first; with no command or an unknown one
    // it is the general line. args.empty() is tested first so that args[0] is not read from an
    // empty list. The last branch covers diff, the one command left in the table.
    const char* usage =
        args.empty() || args[0] == "bogus" ? "\n\nUsage: zeq-pkg COMMAND [OPTIONS] ...\n"
        : args[0] == "show"                ? "\n\nUsage: zeq-pkg show PACKAGE... [--tile N] [--json]\n"
        : args[0] == "disasm" ? "\n\nUsage: zeq-pkg disasm PACKAGE... [--tile N] [--all] [--start-address A] "
                                "[--stop-address B] [--symbols FILE]\n"
        : args[0] == "run"
            ? "\n\nUsage: zeq-pkg run PACKAGE... [--tile N] [--max-steps N] [--jobs N] [--trace] [--json] "
              "[--symbols FILE]\n"
            : "\n\nUsage: zeq-pkg diff A B [--json]\n";
    EXPECT_NE(run.err.find(usage), std::string::npos) << joined << run.err;
  }
}

TEST_F(Packages, NoJobsIsAUsageError) {
  const auto run = pkg({"run", "p64.zeqexe", "--jobs", "0"});
  EXPECT_EQ(run.status, 2);
  // The message names the option, the accepted range, which ends at 2^32 - 1, and the value that
  // was given.
  EXPECT_NE(run.err.find("--jobs: N must be a decimal number from 1 to 4294967295: 0"), std::string::npos) << run.err;
}

// The threads that run the tiles change nothing of what run prints.
TEST_F(Packages, RunOutputDoesNotDependOnJobs) {
  // p64 parks on every tile and trap64 traps on every tile. The second is the harder case:
  // whichever thread meets its trap first, the report must name the same tile as a run with a
  // single thread does.
  for (const char* file : {"p64.zeqexe", "trap64.zeqexe"}) {
    for (const char* form : {"--max-steps=1000000", "--json"}) {
      // The run with one job is the reference. Its output is compared in full with the others, so
      // a changed order of tiles or reports would show as well.
      const auto one = pkg({"run", file, form, "--jobs", "1"});
      for (const char* jobs : {"2", "3", "16"}) {
        const auto several = pkg({"run", file, form, "--jobs", jobs});
        EXPECT_EQ(several.status, one.status) << file << " " << jobs;
        EXPECT_EQ(several.out, one.out) << file << " " << jobs;
        EXPECT_EQ(several.err, one.err) << file << " " << jobs;
      }
    }
  }
}

TEST_F(Packages, HelpAndVersion) {
  const auto version = pkg({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zeq-pkg 0.1.0\n");
  // The first element names its type, from which the type of the whole list is deduced; the others
  // can then be plain braces.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"show", "--help"},
                                               {"diff", "--help"},
                                               {"disasm", "--help"},
                                               {"run", "--help"}}) {
    const auto run = pkg(args);
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Usage: zeq-pkg"), std::string::npos) << run.out;
  }
  const auto help = pkg({"--help"}).out;
  for (const char* text : {"show", "diff", "disasm", "run", "--version"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  EXPECT_NE(pkg({"show", "--help"}).out.find("--tile N"), std::string::npos);
  EXPECT_NE(pkg({"run", "--help"}).out.find("--max-steps N"), std::string::npos);
}

// Every tile of the default 1472-tile package starts the runtime, runs its
// program and parks after setting its completion word: 27 instructions each.
TEST_F(Packages, RunTheDefaultPackage) {
  const auto run = pkg({"run", "p1472.zeqexe"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // 1472 tiles with 27 instructions each make 39744. The completion output is a single word
  // although all tiles ran, because its one slice lies in tile 0.
  EXPECT_EQ(run.out,
            "Tiles run:              1472\n"
            "Parked:                 1472\n"
            "Trapped:                0\n"
            "Out of steps:           0\n"
            "Instructions executed:  39744\n"
            "\n"
            "Outputs (1):\n"
            "  completion: u32 [1] = 1\n");

  const auto json = pkg({"run", "p1472.zeqexe", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "");
  const auto document = test::parse_ordered_json(json.out);
  EXPECT_EQ(document.begin().key(), "format");
  EXPECT_EQ(document.at("format"), "zeq-pkg run");
  EXPECT_EQ(document.at("format_version"), 1);
  EXPECT_EQ(document.at("file"), "p1472.zeqexe");
  // Checked before the loop below indexes 1472 entries.
  ASSERT_EQ(document.at("tiles").size(), 1472u);
  // Every tile parks on the same branch, the completion routine's last word.
  const std::uint32_t parked_at = document.at("tiles")[0].at("pc");
  // A branch to its own address is what counts as parked. The address is taken from tile 0 and
  // then required of all the others, so the loop checks that they agree without fixing where the
  // routine ends.
  const std::string reason = fmt::format("parked by the branch to itself at 0x{:08x}", parked_at);
  for (std::uint32_t i = 0; i < 1472; ++i) {
    const auto& tile = document.at("tiles")[i];
    EXPECT_EQ(tile,
              (nlohmann::ordered_json{
                  {"physical_tile", i}, {"state", "parked"}, {"steps", 27}, {"pc", parked_at}, {"reason", reason}}))
        << i;
  }
  EXPECT_EQ(document.at("outputs"), (nlohmann::ordered_json{{"completion", {1}}}));
  // The five members are format, format_version, file, tiles and outputs; a further one would fail
  // here even if all the others were right.
  EXPECT_EQ(document.size(), 5u);
}

// Runs of packages whose runtime was edited, and of single tiles.
TEST_F(Packages, RunReportsWhatTheTilesDid) {
  const std::string summary_64 = "Tiles run:              64\n";
  // Every one of 64 tiles parked after 27 instructions; the completion word holds `value`.
  auto all_parked_64 = [&](int value) {
    // The total of 1728 is 64 tiles times 27 instructions. It holds for q64 too, since the edit
    // changes the value stored and not the number of instructions.
    return summary_64 +
           "Parked:                 64\n"
           "Trapped:                0\n"
           "Out of steps:           0\n"
           "Instructions executed:  1728\n"
           "\n"
           "Outputs (1):\n"
           "  completion: u32 [1] = " +
           std::to_string(value) + "\n";
  };
  // The three results are compared in full, so each entry fixes the status, the summary on
  // standard output and the report on standard error together.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A failing tile does not suppress the summary: it goes to standard output, and the report for
  // the first failing tile to standard error. The output lies in tile 0's memory, so a run of tile
  // 17 alone has nothing to show for it. With 26 steps the word is already 1, because the store
  // comes before the parking branch. Entry 2 is used again by index after the loop, so new entries
  // must not go in front of it.
  const Case cases[] = {
      {{"run", "p64.zeqexe"}, 0, all_parked_64(1), ""},
      // The completion routine stores 2.
      {{"run", "q64.zeqexe"}, 0, all_parked_64(2), ""},
      // The completion routine loops: 21 instructions to reach it, then
      // 13 rounds of 6 and one more instruction make 100.
      {{"run", "loop64.zeqexe", "--max-steps", "100"},
       1,
       summary_64 + "Parked:                 0\n"
                    "Trapped:                0\n"
                    "Out of steps:           64\n"
                    "Instructions executed:  6400\n"
                    "\n"
                    "Outputs (1):\n"
                    "  completion: u32 [1] = 1\n",
       "Error: tile 0 reached the step limit at 0x0004c060, word 0x19d4c0f0 (setzi m13, 0x4c0f0)\n"
       "\n"
       "Caused by:\n"
       "    step limit of 100 instructions reached\n"},
      // The completion routine jumps into the completion word it just set.
      {{"run", "trap64.zeqexe"},
       1,
       summary_64 + "Parked:                 0\n"
                    "Trapped:                64\n"
                    "Out of steps:           0\n"
                    "Instructions executed:  1728\n"
                    "\n"
                    "Outputs (1):\n"
                    "  completion: u32 [1] = 1\n",
       "Error: tile 0 trapped at 0x00058000, word 0x00000001 (.word 0x1)\n"
       "\n"
       "Caused by:\n"
       "    word 0x00000001 at 0x00058000 is not an instruction\n"},
      {{"run", "trap64.zeqexe", "--tile", "17"},
       1,
       "Tiles run:              1\n"
       "Parked:                 0\n"
       "Trapped:                1\n"
       "Out of steps:           0\n"
       "Instructions executed:  27\n"
       "\n"
       "Outputs (1):\n"
       "  completion: u32 [1] (not read: tile 0 not run)\n",
       "Error: tile 17 trapped at 0x00058000, word 0x00000001 (.word 0x1)\n"
       "\n"
       "Caused by:\n"
       "    word 0x00000001 at 0x00058000 is not an instruction\n"},
      {{"run", "p64.zeqexe", "--tile", "0", "--max-steps", "27"},
       0,
       "Tiles run:              1\n"
       "Parked:                 1\n"
       "Trapped:                0\n"
       "Out of steps:           0\n"
       "Instructions executed:  27\n"
       "\n"
       "Outputs (1):\n"
       "  completion: u32 [1] = 1\n",
       ""},
      // One step short of the parking branch.
      {{"run", "p64.zeqexe", "--tile", "0", "--max-steps", "26"},
       1,
       "Tiles run:              1\n"
       "Parked:                 0\n"
       "Trapped:                0\n"
       "Out of steps:           1\n"
       "Instructions executed:  26\n"
       "\n"
       "Outputs (1):\n"
       "  completion: u32 [1] = 1\n",
       "Error: tile 0 reached the step limit at 0x0004c070, word 0x13f1301c (brz   m15, 0x4c070)\n"
       "\n"
       "Caused by:\n"
       "    step limit of 26 instructions reached\n"},
      {{"run", "p64.zeqexe", "--tile", "64"}, 1, "", "Error: p64.zeqexe has no physical tile 64 (it has tiles 0-63)\n"},
      // One instruction: the entry stub's first word.
      {{"run", "p64.zeqexe", "--tile", "0", "--max-steps", "1"},
       1,
       "Tiles run:              1\n"
       "Parked:                 0\n"
       "Trapped:                0\n"
       "Out of steps:           1\n"
       "Instructions executed:  1\n"
       "\n"
       "Outputs (1):\n"
       "  completion: u32 [1] = 0\n",
       "Error: tile 0 reached the step limit at 0x0004c014, word 0x43000000 (br    m0)\n"
       "\n"
       "Caused by:\n"
       "    step limit of 1 instruction reached\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto run = pkg(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }

  const auto json = pkg({"run", "loop64.zeqexe", "--max-steps", "100", "--json"});
  EXPECT_EQ(json.status, 1);
  // The JSON form reports the failure on standard error exactly as the text form does; cases[2] is
  // the run of loop64 with the same limit.
  EXPECT_EQ(json.err, cases[2].err);
  const auto document = test::parse_json(json.out);
  EXPECT_EQ(document.at("tiles")[63], (nlohmann::json{{"physical_tile", 63},
                                                      {"state", "step_limit"},
                                                      {"steps", 100},
                                                      {"pc", 0x4c060},
                                                      {"reason", "step limit of 100 instructions reached"}}));
  // The tile stops at 0x58000, the completion word itself. The word that is "not an instruction"
  // is the 1 that the routine had just stored there.
  const auto trapped = test::parse_json(pkg({"run", "trap64.zeqexe", "--json"}).out);
  EXPECT_EQ(trapped.at("tiles")[5],
            (nlohmann::json{{"physical_tile", 5},
                            {"state", "trapped"},
                            {"steps", 27},
                            {"pc", 0x58000},
                            {"reason", "word 0x00000001 at 0x00058000 is not an instruction"}}));
  // The outputs are read and shown after a trap as well: the completion word had been set before
  // the jump.
  EXPECT_EQ(trapped.at("outputs"), (nlohmann::json{{"completion", {1}}}));
}

// The trace of one tile: each instruction with what it changed, then the summary.
TEST_F(Packages, RunTracesOneTile) {
  const auto run = pkg({"run", "q64.zeqexe", "--tile", "5", "--trace"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Tile 0, which holds the completion word, is not part of this run, so the summary cannot show
  // its value. The store is checked in the trace instead.
  const std::string summary =
      "\n"
      "Tiles run:              1\n"
      "Parked:                 1\n"
      "Trapped:                0\n"
      "Out of steps:           0\n"
      "Instructions executed:  27\n"
      "\n"
      "Outputs (1):\n"
      "  completion: u32 [1] (not read: tile 0 not run)\n";
  // An assertion, because the next line subtracts the summary's length from that of the output and
  // would wrap if the output were shorter.
  ASSERT_TRUE(run.out.ends_with(summary)) << run.out;
  const std::string trace = run.out.substr(0, run.out.size() - summary.size());
  // One line for each instruction executed. The fourth shows a value patched for this tile: m1 is
  // 0x28, or 5 times 8, where tile 0 has 0.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 27);
  EXPECT_TRUE(
      trace.starts_with("0x0004c010  1904c018  setzi m0, 0x4c018           m0 = 0x4c018\n"
                        "0x0004c014  43000000  br    m0\n"
                        "0x0004c018  19f00000  setzi m15, 0x0              m15 = 0x0\n"
                        "0x0004c01c  19100028  setzi m1, 0x28              m1 = 0x28\n"))
      << trace;
  // The edited completion routine stores 2, and the last branch parks.
  EXPECT_NE(trace.find("  [0x00058000] = 0x2\n"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with("0x0004c070  13f1301c  brz   m15, 0x4c070          parked\n")) << trace;
}

// The default package with its symbols file: the runtime's routines start
// with their labels, and the entry stub's target and the routines' address
// operands carry their symbols. Without the option nothing changes.
TEST_F(Packages, DisasmWithTheBuildsSymbols) {
  const auto run = pkg({"disasm", "p1472.zeqexe", "--symbols", "p1472.sym"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      run.out.starts_with("Tile 0: entry 0x0004c010\n"
                          "\n"
                          "Segment 0x0004c010-0x0004c018 (r-x), 8 bytes of data:\n"
                          "  0x0004c010  1904c018  setzi m0, 0x4c018 <zeq_stack_static_start>\n"
                          "  0x0004c014  43000000  br    m0\n"
                          "\n"
                          "Segment 0x0004c018-0x0004c110 (r-x), 248 bytes of data:\n"
                          "  <zeq_stack_static_start>:\n"
                          "  0x0004c018  19f00000  setzi m15, 0x0\n"
                          "  <zeq_stack_static_worker_sync_context_base>:\n"
                          "  0x0004c01c  19100000  setzi m1, 0x0\n"))
      << run.out;
  // complete starts at 0x4c05c, so the parking branch at 0x4c070 is noted as +0x14. An operand
  // that equals a symbol's address gets the bare name.
  EXPECT_NE(run.out.find("  0x0004c058  43000000  br    m0\n"
                         "  <zeq_stack_static_complete>:\n"
                         "  0x0004c05c  19f00000  setzi m15, 0x0\n"
                         "  0x0004c060  19d4c0f0  setzi m13, 0x4c0f0 <context>\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  0x0004c070  13f1301c  brz   m15, 0x4c070 <zeq_stack_static_complete+0x14>\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(
      run.out.ends_with("  0x0004c110  1904c05c  setzi m0, 0x4c05c <zeq_stack_static_complete>\n"
                        "  0x0004c114  43000000  br    m0\n"))
      << run.out;
  // Without the labels and the notes, the listing is the one without symbols.
  std::string stripped;
  // Walks the listing line by line. It depends on the last line ending in a newline, which the
  // expectation above checks: find would otherwise return npos, and npos + 1 wraps to 0 and starts
  // over.
  for (std::size_t at = 0; at < run.out.size(); at = run.out.find('\n', at) + 1) {
    std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    // Label lines begin with two spaces and "<" and are dropped whole; a note begins at " <"
    // within a line and is cut from there to the end. The order matters, because a label line
    // contains " <" as well and would otherwise leave an empty-looking line behind.
    if (line.starts_with("  <")) continue;
    if (const auto note = line.find(" <"); note != std::string::npos) line.erase(note);
    stripped += line + "\n";
  }
  EXPECT_EQ(stripped, pkg({"disasm", "p1472.zeqexe"}).out);
}

// A small runtime with two symbols at one address, a local label and local
// data, built with its symbols file: disasm shows every label and names every
// address operand; with a symbol left out of the file, the address falls in
// the extent of the one before it, at its offset; a damaged line is named.
TEST_F(Packages, DisasmOfASmallRuntimeWithItsSymbols) {
  test::write_file(path("small.S"),
                   "        .text\n"
                   "        .align 4\n"
                   "        .globl zeq_stack_static_start\n"
                   "        .globl zeq_stack_static_worker_sync_context_base\n"
                   "        .globl zeq_stack_static_worker_base\n"
                   "        .globl zeq_stack_static_prng_seed_base\n"
                   "        .globl zeq_stack_static_completion_address\n"
                   "        .globl zeq_stack_static_program_address\n"
                   "        .globl zeq_stack_static_complete\n"
                   "zeq_stack_static_start:\n"
                   "zeq_stack_static_worker_sync_context_base:\n"
                   "        setzi   m1, 0\n"
                   "zeq_stack_static_worker_base:\n"
                   "        setzi   m5, 0\n"
                   "zeq_stack_static_prng_seed_base:\n"
                   "        setzi   m6, 0\n"
                   "zeq_stack_static_completion_address:\n"
                   "        setzi   m12, 0\n"
                   "zeq_stack_static_program_address:\n"
                   "        setzi   m0, 0\n"
                   "        br      m0\n"
                   "zeq_stack_static_complete:\n"
                   "        setzi   m15, 0\n"
                   "        setzi   m13, counter\n"
                   "        st32    m15, m13, m15, 1\n"
                   "        setzi   m14, 1\n"
                   "        st32    m14, m12, m15, 0\n"
                   "park:\n"
                   "        brz     m15, park\n"
                   "        .data\n"
                   "        .align 4\n"
                   "counter:\n"
                   "        .zero   8\n");
  // The symbols file is written by the same build, so its addresses are those of the linked
  // runtime and not offsets in the source.
  build("small.zeqexe", {"--tiles", "64", "--runtime-source", "small.S", "--symbols", "small.sym"});
  const std::string symbols = test::read_text(path("small.sym"));
  // Sorted by address, with upper-case letters for the .globl symbols and lower-case ones for the
  // local park and counter. Each instruction takes 4 bytes: complete is at 0x4c030, its five
  // instructions before park end at 0x4c044, and the one branch there puts counter at 0x4c048.
  EXPECT_EQ(symbols,
            "0004c018 T zeq_stack_static_start\n"
            "0004c018 T zeq_stack_static_worker_sync_context_base\n"
            "0004c01c T zeq_stack_static_worker_base\n"
            "0004c020 T zeq_stack_static_prng_seed_base\n"
            "0004c024 T zeq_stack_static_completion_address\n"
            "0004c028 T zeq_stack_static_program_address\n"
            "0004c030 T zeq_stack_static_complete\n"
            "0004c044 t park\n"
            "0004c048 d counter\n");
  // --tile 1 shows that tile's patched values: m1 is 8 and m6 is 0x10. Both labels at 0x4c018 are
  // printed, but an operand gets one name, the first. The operand 0x4c050 carries no note: the
  // runtime's segment ends there and no symbol has that address.
  const auto run = pkg({"disasm", "small.zeqexe", "--all", "--tile", "1", "--symbols", "small.sym"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Tile 1: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c010-0x0004c018 (r-x), 8 bytes of data:\n"
            "  0x0004c010  1904c018  setzi m0, 0x4c018 <zeq_stack_static_start>\n"
            "  0x0004c014  43000000  br    m0\n"
            "\n"
            "Segment 0x0004c018-0x0004c050 (r-x), 56 bytes of data:\n"
            "  <zeq_stack_static_start>:\n"
            "  <zeq_stack_static_worker_sync_context_base>:\n"
            "  0x0004c018  19100008  setzi m1, 0x8\n"
            "  <zeq_stack_static_worker_base>:\n"
            "  0x0004c01c  195580e0  setzi m5, 0x580e0\n"
            "  <zeq_stack_static_prng_seed_base>:\n"
            "  0x0004c020  19600010  setzi m6, 0x10\n"
            "  <zeq_stack_static_completion_address>:\n"
            "  0x0004c024  19c58000  setzi m12, 0x58000\n"
            "  <zeq_stack_static_program_address>:\n"
            "  0x0004c028  1904c050  setzi m0, 0x4c050\n"
            "  0x0004c02c  43000000  br    m0\n"
            "  <zeq_stack_static_complete>:\n"
            "  0x0004c030  19f00000  setzi m15, 0x0\n"
            "  0x0004c034  19d4c048  setzi m13, 0x4c048 <counter>\n"
            "  0x0004c038  4fdff001  st32  m15, m13, m15, 1\n"
            "  0x0004c03c  19e00001  setzi m14, 0x1\n"
            "  0x0004c040  4fcef000  st32  m14, m12, m15, 0\n"
            "  <park>:\n"
            "  0x0004c044  13f13011  brz   m15, 0x4c044 <park>\n"
            "  <counter>:\n"
            "  0x0004c048  00000000  .word 0x0\n"
            "  0x0004c04c  00000000  .word 0x0\n"
            "\n"
            "Segment 0x0004c050-0x0004c058 (r-x), 8 bytes of data:\n"
            "  0x0004c050  1904c030  setzi m0, 0x4c030 <zeq_stack_static_complete>\n"
            "  0x0004c054  43000000  br    m0\n"
            "\n"
            "Segment 0x00058000-0x000586e0 (rw-), 4 bytes of data:\n"
            "  0x00058000  00000000  .word 0x0\n");

  // Without park, its branch lies 0x14 into the completion routine; without
  // counter, so does 0x4c048: the file knows no sections, and the runtime's
  // code and data share one segment.
  std::string fewer = symbols;
  // The first erase takes out exactly one line; the second has no length and removes the rest of
  // the text, which works because counter is the last line.
  fewer.erase(fewer.find("0004c044 t park\n"), std::string("0004c044 t park\n").size());
  fewer.erase(fewer.find("0004c048 d counter\n"));
  test::write_file(path("fewer.sym"), fewer);
  // The stop address is the first that is not listed, so the words of counter are left out while
  // the instruction that loads its address stays in. That operand, 0x4c048, is 0x18 past complete
  // at 0x4c030.
  const auto offsets = pkg(
      {"disasm", "small.zeqexe", "--symbols", "fewer.sym", "--start-address", "0x4c034", "--stop-address", "0x4c048"});
  ASSERT_EQ(offsets.status, 0) << offsets.err;
  EXPECT_EQ(offsets.out,
            "Tile 0: entry 0x0004c010\n"
            "\n"
            "Segment 0x0004c018-0x0004c050 (r-x), 56 bytes of data:\n"
            "  0x0004c034  19d4c048  setzi m13, 0x4c048 <zeq_stack_static_complete+0x18>\n"
            "  0x0004c038  4fdff001  st32  m15, m13, m15, 1\n"
            "  0x0004c03c  19e00001  setzi m14, 0x1\n"
            "  0x0004c040  4fcef000  st32  m14, m12, m15, 0\n"
            "  0x0004c044  13f13011  brz   m15, 0x4c044 <zeq_stack_static_complete+0x14>\n");

  std::string damaged = symbols;
  damaged.replace(damaged.find("0004c01c T"), 10, "0004c01c");
  test::write_file(path("damaged.sym"), damaged);
  const auto refused = pkg({"disasm", "small.zeqexe", "--symbols", "damaged.sym"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: read symbols damaged.sym\n\nCaused by:\n"
            "    line 3: expected a type letter and a space after the address\n");
}

// Symbols that are not in nm's format: the line is named, and no package is
// read; a missing file is named. Status 1, as for a bad package.
TEST_F(Packages, SymbolsFileErrors) {
  test::write_file(path("bad.sym"), "0004c018 T zeq_stack_static_start\n0004c01c zeq_stack_static_worker_base\n");
  for (const char* command : {"disasm", "run"}) {
    SCOPED_TRACE(command);
    // Two packages are named but a single report is expected, and no output: the symbols are read
    // once, before the first package.
    const auto bad = pkg({command, "p64.zeqexe", "q64.zeqexe", "--symbols", "bad.sym"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "Error: read symbols bad.sym\n\nCaused by:\n"
              "    line 2: expected a type letter and a space after the address\n");
    const auto missing = pkg({command, "p64.zeqexe", "--symbols", "missing.sym"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: read symbols missing.sym\n\nCaused by:\n    No such file or directory\n");
  }
}

// The trace with symbols: labels where the tile enters a routine, notes after
// address operands and jump targets; the JSON form names each tile's pc.
TEST_F(Packages, RunWithTheBuildsSymbols) {
  // A label line appears where the tile's pc reaches a symbol, so the labels follow the order of
  // execution and not that of the addresses.
  const auto run = pkg({"run", "p1472.zeqexe", "--tile", "3", "--trace", "--symbols", "p1472.sym"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      run.out.starts_with("0x0004c010  1904c018  setzi m0, 0x4c018 <zeq_stack_static_start> m0 = 0x4c018\n"
                          "0x0004c014  43000000  br    m0\n"
                          "<zeq_stack_static_start>:\n"
                          "0x0004c018  19f00000  setzi m15, 0x0              m15 = 0x0\n"))
      << run.out;
  EXPECT_NE(
      run.out.find("0x0004c114  43000000  br    m0                    pc = 0x0004c05c <zeq_stack_static_complete>\n"
                   "<zeq_stack_static_complete>:\n"
                   "0x0004c05c  19f00000  setzi m15, 0x0              m15 = 0x0\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("0x0004c070  13f1301c  brz   m15, 0x4c070 <zeq_stack_static_complete+0x14> parked\n\n"
                         "Tiles run:              1\n"),
            std::string::npos)
      << run.out;

  // The symbols come from p1472's build but fit p64, because both contain the same runtime at the
  // same addresses.
  const auto json = pkg({"run", "p64.zeqexe", "--json", "--symbols", "p1472.sym"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto document = test::parse_ordered_json(json.out);
  ASSERT_EQ(document.at("tiles").size(), 64u);
  // Comparing the dumped text checks the order of the members as well, with symbol between pc and
  // reason. The tile's number is copied from the document itself, so this loop checks everything
  // except the numbering.
  for (const auto& tile : document.at("tiles"))
    EXPECT_EQ(tile.dump(),
              nlohmann::ordered_json({{"physical_tile", tile.at("physical_tile")},
                                      {"state", "parked"},
                                      {"steps", 27},
                                      {"pc", 0x4c070},
                                      {"symbol", {{"name", "zeq_stack_static_complete"}, {"offset", 0x14}}},
                                      {"reason", "parked by the branch to itself at 0x0004c070"}})
                  .dump());
  // Nothing else changes: the text form, and the JSON without the members.
  EXPECT_EQ(pkg({"run", "p64.zeqexe", "--symbols", "p1472.sym"}).out, pkg({"run", "p64.zeqexe"}).out);
  std::string without = json.out;
  // Takes out one symbol member per round, from the comma before it to its closing brace, until
  // none is left. The first "}" is the right one because the member holds a name and an offset and
  // no nested object.
  for (std::size_t at; (at = without.find(",\n      \"symbol\": {")) != std::string::npos;)
    without.erase(at, without.find("}", at) + 1 - at);
  EXPECT_EQ(without, pkg({"run", "p64.zeqexe", "--json"}).out);
}

// Checks the listing without symbols: the three code segments of a tile, then what --tile and
// --all change about it.
TEST_F(Packages, DisasmListsATilesCode) {
  const auto run = pkg({"disasm", "p64.zeqexe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Bounds the runtime's segment and places the two words after it. The line count below depends
  // on it as well: with a program at 0x4c110 the segments hold (0x4c118 - 0x4c010) / 4 = 66 words,
  // and 7 lines for the tile and the segment headings make 73.
  const std::uint32_t program = p64_.program;
  // The entry stub jumps to the runtime, whose first words load the values
  // the build patched in; the generated program jumps to the completion routine.
  EXPECT_TRUE(run.out.starts_with(
      "Tile 0: entry 0x0004c010\n"
      "\n"
      "Segment 0x0004c010-0x0004c018 (r-x), 8 bytes of data:\n"
      "  0x0004c010  1904c018  setzi m0, 0x4c018\n"
      "  0x0004c014  43000000  br    m0\n"
      "\n" +
      fmt::format("Segment 0x0004c018-0x{:08x} (r-x), {} bytes of data:\n", program, program - 0x4c018) +
      "  0x0004c018  19f00000  setzi m15, 0x0\n"
      "  0x0004c01c  19100000  setzi m1, 0x0\n"
      "  0x0004c020  195580e0  setzi m5, 0x580e0\n"
      "  0x0004c024  19600008  setzi m6, 0x8\n"
      "  0x0004c028  19c58000  setzi m12, 0x58000\n"))
      << run.out;
  EXPECT_NE(run.out.find("  0x0004c070  13f1301c  brz   m15, 0x4c070\n"), std::string::npos) << run.out;
  EXPECT_TRUE(
      run.out.ends_with(fmt::format("\n"
                                    "Segment 0x{:08x}-0x{:08x} (r-x), 8 bytes of data:\n"
                                    "  0x{:08x}  1904c05c  setzi m0, 0x4c05c\n"
                                    "  0x{:08x}  43000000  br    m0\n",
                                    program, program + 8, program, program + 4)))
      << run.out;
  EXPECT_EQ(run.out.find("0x00058000-"), std::string::npos) << "the completion area is data";
  // One line per word of the three code segments, plus the headings.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1 + 3 * 2 + (program + 8 - 0x4c010) / 4);

  // Another tile's patched values.
  const auto tile5 = pkg({"disasm", "p64.zeqexe", "--tile", "5"});
  // The values follow from the tile's number: m1 is 5 times 8, or 0x28, and m6 is 6 times 8, or
  // 0x30, where tile 0 has 0 and 8.
  ASSERT_EQ(tile5.status, 0) << tile5.err;
  EXPECT_TRUE(tile5.out.starts_with("Tile 5: entry 0x0004c010\n")) << tile5.out;
  EXPECT_NE(tile5.out.find("  0x0004c01c  19100028  setzi m1, 0x28\n"), std::string::npos) << tile5.out;
  EXPECT_NE(tile5.out.find("  0x0004c024  19600030  setzi m6, 0x30\n"), std::string::npos) << tile5.out;

  // --all adds the completion area: 4 bytes of data, the rest zero-filled.
  const auto all = pkg({"disasm", "p64.zeqexe", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  // --all changes nothing before the data segment, it just appends. Of that segment's 1760 bytes,
  // the one word that has data in the package is listed.
  EXPECT_EQ(all.out, run.out +
                         "\n"
                         "Segment 0x00058000-0x000586e0 (rw-), 4 bytes of data:\n"
                         "  0x00058000  00000000  .word 0x0\n");

  const auto missing = pkg({"disasm", "p64.zeqexe", "--tile", "64"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: p64.zeqexe has no physical tile 64 (it has tiles 0-63)\n");
}

// The check the driver's tests run on every package they build: it passes on
// a package whose tiles all park with 1, and fails on the edited runtimes.
TEST_F(Packages, PackageRunCheckOfTheTests) {
  test::expect_package_completes(path("p64.zeqexe"));
  // EXPECT_FATAL_FAILURE runs its statement inside a static function of a local class, which
  // cannot refer to ordinary local variables, so the path has to be static. It is assigned anew
  // before each use.
  static std::filesystem::path checked;
  checked = path("q64.zeqexe");
  EXPECT_FATAL_FAILURE(test::expect_package_completes(checked), "completion word of tile 0");
  checked = path("trap64.zeqexe");
  EXPECT_FATAL_FAILURE(test::expect_package_completes(checked),
                       "tile 0 trapped at 0x00058000: word 0x00000001 at 0x00058000 is not an instruction");
  // The address is the same as after 100 steps: 21 instructions lead to the loop, and both 79 and
  // 999979 leave a remainder of 1 when divided by its 6 instructions.
  checked = path("loop64.zeqexe");
  EXPECT_FATAL_FAILURE(test::expect_package_completes(checked),
                       "tile 0 step_limit at 0x0004c060: step limit of 1000000 instructions reached");
}

// diff exits as cmp does: 0 same, 1 different, 2 for trouble (a package that
// is missing or not a package, and usage errors).
TEST_F(Packages, DiffStatuses) {
  EXPECT_EQ(pkg({"diff", "p64.zeqexe", "p64.zeqexe"}).status, 0);
  EXPECT_EQ(pkg({"diff", "p64.zeqexe", "p128.zeqexe"}).status, 1);
  const auto missing = pkg({"diff", "missing.zeqexe", "p64.zeqexe"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: read missing.zeqexe\n\nCaused by:\n    No such file or directory\n");
  // The missing package is the second operand here and the first above, so trouble with either
  // side gives 2. The option may stand between the operands.
  EXPECT_EQ(pkg({"diff", "p64.zeqexe", "--json", "missing.zeqexe"}).status, 2);
  EXPECT_EQ(pkg({"diff", "p64.zeqexe"}).status, 2);
}

// The model of p64 with only tile 0, whose outputs are `outputs`.
Application one_tile_with_outputs(Application application, std::vector<package::Binding> outputs) {
  // Takes the model by value and keeps tile 0. Tests use it to get a small package that is quick
  // to run, whose outputs they choose freely.
  application.tiles.resize(1);
  application.outputs = std::move(outputs);
  return application;
}

// Outputs together may hold no more than run reads (16 MiB): a package of a
// few hundred bytes can name the whole window many times over. The run is
// refused before any tile runs, naming the output that crosses the bound.
TEST_F(Packages, RunBoundsTheOutputsTogether) {
  // A slice is tile, address, file offset and size. 0x90000 bytes fit in the window of 0x9c000,
  // and 16 slices may name the same bytes again, which is how 9 MiB of output comes from a single
  // tile.
  const package::RegionSlice window{0, zeq21::TILE_MEMORY_BASE, 0, 0x90000};
  const std::vector<package::RegionSlice> slices(16, window);  // 9 MiB
  write_package("outputs.zeqexe", one_tile_with_outputs(read("p64.zeqexe"), {{"first", "u8", {1}, slices},
                                                                             {"second", "u8", {1}, slices},
                                                                             {"third", "u8", {1}, slices}}));
  // One run for the text form and one for JSON.
  for (const char* form : {"--jobs=1", "--json"}) {
    const auto run = pkg_limited({"run", "outputs.zeqexe", form});
    EXPECT_EQ(run.status, 1) << form;
    EXPECT_EQ(run.signal, 0) << form;
    EXPECT_EQ(run.out, "") << form;
    // Twice 9 MiB is 18874368 bytes, past the bound of 16777216, so the sum is over at the second
    // output and the third is not mentioned.
    EXPECT_EQ(run.err,
              "Error: output second brings the outputs' bytes to 18874368, more than the 16777216 that run "
              "reads\n")
        << form;
  }
  // Up to the bound, the outputs are read and shown.
  const std::vector<package::RegionSlice> half(16, {0, zeq21::TILE_MEMORY_BASE, 0, 0x80000});  // 8 MiB
  // Two outputs of 16 times 0x80000 bytes are 16 MiB together, exactly the bound, so the bound
  // itself is still allowed.
  write_package("half.zeqexe",
                one_tile_with_outputs(read("p64.zeqexe"), {{"first", "u8", {1}, half}, {"second", "u8", {1}, half}}));
  const auto json = pkg_limited({"run", "half.zeqexe", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // A u8 output is printed as one number per byte, 8388608 of them. The count also proves that a
  // large output is not shortened.
  EXPECT_EQ(number_array_size(json.out, "second"), 8u << 20);
  const auto text = pkg_limited({"run", "half.zeqexe"}, "/dev/null");
  EXPECT_EQ(text.status, 0) << text.err;
}

// The trace goes out as the tile runs, in constant memory; a write that fails
// ends the run with the report of standard output.
TEST_F(Packages, RunTraceStreams) {
  // Under the limit, more trace lines than it could hold at once; without it,
  // a shorter run takes the same path through the trace.
  const std::string steps = ADDRESS_SPACE_LIMITS ? "8000000" : "100000";
  // loop64 does not park, so the run ends at the limit with status 1 and its length is set by
  // `steps` alone. The output goes to /dev/null; otherwise the test would have to hold the trace
  // itself.
  const auto run = pkg_limited({"run", "loop64.zeqexe", "--tile", "3", "--trace", "--max-steps", steps}, "/dev/null");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_TRUE(run.err.ends_with("    step limit of " + steps + " instructions reached\n")) << run.err;

  // A write to /dev/full fails with "No space left on device". With a limit of 2^64 - 1 steps the
  // loop would not end in any useful time, so it is the failed write that has to stop the run.
  const auto full = pkg_limited(
      {"run", "loop64.zeqexe", "--tile", "3", "--trace", "--max-steps", "18446744073709551615"}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.err, "Error: write standard output\n\nCaused by:\n    No space left on device\n");
}

// A tile that loops on put: nothing shows what put writes, so nothing keeps it.
TEST_F(Packages, RunKeepsNoPuts) {
  // The package has no outputs, so nothing of the tile's memory is read at the end.
  Application application = one_tile_with_outputs(read("p64.zeqexe"), {});
  // Unwraps an encoded instruction. A failed encoding is recorded as a test failure and becomes 0,
  // so that the code keeps its two words.
  auto word = [](codegen::Word encoded) {
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or(0);
  };
  // Two instructions: a put at 0x4c010 and a branch at 0x4c014 back to it, taken while m15 is
  // zero. The branch aims at the put and not at itself, because a branch to itself would park the
  // tile.
  const std::vector<std::uint8_t> code = le32_bytes(std::vector<std::uint32_t>{
      word(codegen::encode_put_special_m(1, 0)), word(codegen::encode_brz_m_immediate(15, 0x4c010))});
  application.tiles[0] =
      package::TileImage{0, 0x4c010, 0, 0x58000, {package::Segment{0x4c010, 8, code, zeq21::CODE_SEGMENT_FLAGS}}};
  write_package("puts.zeqexe", application);
  // Half of the 80000000 instructions are puts. Keeping even 16 bytes for each of them would take
  // 640000000 bytes, more than the 512 MiB the run may use.
  const auto run = pkg_limited({"run", "puts.zeqexe", "--max-steps", "80000000"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_TRUE(run.err.ends_with("    step limit of 80000000 instructions reached\n")) << run.err;
}

// A file is read as far as its segment table announces: an endless device and
// a sparse file much larger than its framing end at once.
TEST_F(Packages, ReadsNoMoreThanTheFramingAnnounces) {
  // Zero bytes form a valid framing: one segment of no words, 8 bytes in all. The device then goes
  // on, which is refused at the first byte too many; its size is not known, so the report gives no
  // number.
  const auto zero = pkg_limited({"show", "/dev/zero"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.out, "");
  EXPECT_EQ(zero.err,
            "Error: read /dev/zero\n\nCaused by:\n    invalid package: more bytes follow the 8 bytes of the "
            "message\n");

  {
    // The block closes the descriptor before the tool opens the file.
    UniqueFd fd(::open(path("sparse.zeqexe").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // Extends the empty file to 2 GiB without writing to it, so it reads as zeros. After the 8
    // bytes of the message, 2147483648 - 8 = 2147483640 bytes are left, and a regular file has a
    // size from which the report can name them.
    ASSERT_EQ(::ftruncate(fd.get(), std::int64_t{2} << 30), 0);
  }
  const auto sparse = pkg_limited({"show", "sparse.zeqexe"});
  EXPECT_EQ(sparse.status, 1);
  EXPECT_EQ(sparse.err,
            "Error: read sparse.zeqexe\n\nCaused by:\n    invalid package: 2147483640 bytes follow the message\n");
  std::filesystem::remove(path("sparse.zeqexe"));

  // A stream that announces more than a package may hold is refused before it is read.
  const auto huge = test::run_program(
      {"/bin/sh", "-c", "printf '\\000\\000\\000\\000\\377\\377\\377\\377' | \"$0\" show /dev/stdin", test::pkg_tool()},
      env(), scratch_->path());
  // The table announces one segment of 0xffffffff words of 8 bytes, which with its own 8 bytes
  // makes 34359738368. The stream ends right after the table, so a reader that waited for the
  // contents would report a truncated file instead.
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err,
            "Error: read /dev/stdin\n\nCaused by:\n    invalid package: the segment table announces "
            "34359738368 bytes, more than the 2147483648 of the largest package\n");
}

// Text from the package reaches the terminal with control characters and
// invalid UTF-8 escaped; JSON keeps it exact.
TEST_F(Packages, PackageTextIsEscaped) {
  Application application = read("p64.zeqexe");
  application.tiles.resize(1);
  application.compiler_version = "1.0\x1b]0;title\x07";
  application.outputs[0].name = "done\r\n";
  // The explicit length of 5 keeps the NUL in the middle; built from the literal alone, the string
  // would end after "u".
  application.outputs[0].dtype = std::string("u\0\x08\xff\\", 5);
  // Holds a valid two-byte character, which is to be printed as it is, next to 0x9b, which is no
  // valid UTF-8 in this place and is to be escaped.
  application.entry_points[0].name = "r\xc3\xa9n\x9b\t";
  write_package("escapes.zeqexe", application);

  const auto show = pkg({"show", "escapes.zeqexe"});
  ASSERT_EQ(show.status, 0) << show.err;
  // Just the control bytes 0x1b and 0x07 are replaced; the printable characters between them stay.
  // In the type name below, the backslash itself is doubled, so escaped text cannot be confused
  // with a name that really contains "\x08".
  EXPECT_NE(show.out.find("  Compiler version:   1.0\\x1b]0;title\\x07\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  done\\r\\n: u\\0\\x08\\xff\\\\ [1]\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("  r\xc3\xa9n\\x9b\\t: command 0"), std::string::npos) << show.out;

  const auto run = pkg({"run", "escapes.zeqexe"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The edited type is none that run could print as a number, so the value appears as its bytes:
  // the completion word 1, low byte first.
  EXPECT_NE(run.out.find("  done\\r\\n: u\\0\\x08\\xff\\\\ [1] = 01 00 00 00\n"), std::string::npos) << run.out;

  const auto diff = pkg({"diff", "p64.zeqexe", "escapes.zeqexe"});
  EXPECT_EQ(diff.status, 1);
  EXPECT_NE(diff.out.find("compiler version: 0.1.0 -> 1.0\\x1b]0;title\\x07\n"), std::string::npos) << diff.out;
  // Outputs are matched by name, so a renamed one counts as a different output.
  EXPECT_NE(diff.out.find("output done\\r\\n: only in B\n"), std::string::npos) << diff.out;

  const auto json = pkg({"show", "escapes.zeqexe", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The parsed string has the original bytes back. JSON's own escaping is undone by the parser,
  // and the tool adds none of its own.
  EXPECT_EQ(test::parse_json(json.out).at("compiler_version"), "1.0\x1b]0;title\x07");

  // Error reports that quote package text.
  application.outputs.push_back(application.outputs[0]);
  // Goes out without validation so that the duplicate name gets as far as the reader, whose report
  // then quotes it in escaped form.
  write_unvalidated(path("twice.zeqexe"), application);
  const auto twice = pkg({"show", "twice.zeqexe"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err,
            "Error: read twice.zeqexe\n\nCaused by:\n    invalid package: empty or duplicate binding done\\r\\n\n");
}

// The default package read and written again is the same file, byte for byte.
TEST_F(Packages, DefaultPackageRoundTrip) {
  const auto bytes = read_bytes(path("p1472.zeqexe"));
  auto application = package::read_application(bytes);
  ASSERT_TRUE(application.has_value()) << application.error();
  EXPECT_EQ(application->tiles.size(), 1472u);
  package::MemorySink sink;
  ASSERT_TRUE(application->write(sink).has_value());
  // Byte equality needs more than a lossless model: the writer must lay out the message in the
  // same way each time. Reading the second copy again then checks that the model survived as well.
  EXPECT_EQ(sink.bytes, bytes);
  auto again = package::read_application(sink.bytes);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *application);

  const auto run = pkg({"show", "p1472.zeqexe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  Tiles:              1472 (physical 0-1471)\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("  All 1472 tiles have this segment layout.\n")) << run.out;
}

// zeq-pkg with standard input read from `input` (a path in the scratch directory).
ProgramRun pkg_reading(const std::string& input, std::vector<std::string> args) {
  // The tool is $0 and its arguments are "$@". The input's name travels in an environment
  // variable, so it is not part of the script's text and needs no quoting. A relative name
  // resolves in the scratch directory, where the shell runs.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$ZEQ_PKG_INPUT\"", test::pkg_tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::EnvChanges env = Packages::env_for_tests();
  env["ZEQ_PKG_INPUT"] = input;
  return test::run_program(argv, env, Packages::directory());
}

// The lines of a text, each with its newline.
std::vector<std::string> lines_of(const std::string& text) {
  // Joining the pieces gives the text back: "a\n\nb" becomes "a\n", "\n" and "b". An empty text
  // gives no lines, and a last line without a newline is kept as it is.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

// What follows "Error: read NAME" for a file that does not exist; the tests put the name in front.
const std::string NOT_FOUND = "\n\nCaused by:\n    No such file or directory\n";

// Several packages: each one's output as it is alone, under its heading, in
// the order given; one that cannot be read is reported and the rest follow.
TEST_F(Packages, ShowSeveralPackages) {
  const auto p64 = pkg({"show", "p64.zeqexe"});
  const auto p128 = pkg({"show", "p128.zeqexe"});
  const auto both = pkg({"show", "p64.zeqexe", "p128.zeqexe"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  // show puts nothing but an empty line between packages, because each text already begins with
  // "Package NAME"; disasm and run need headings for that.
  EXPECT_EQ(both.out, p64.out + "\n" + p128.out);
  EXPECT_EQ(pkg({"show", "p128.zeqexe", "p64.zeqexe"}).out, p128.out + "\n" + p64.out);

  test::write_file(path("words.zeqexe"), "not a package\n");
  const auto bad = pkg({"show", "missing.zeqexe", "p64.zeqexe", "words.zeqexe", "p128.zeqexe"});
  EXPECT_EQ(bad.status, 1);
  // The failed packages leave no trace in the output, not even an extra empty line, so it equals
  // that of the good ones alone. The reports keep the order of the command line, and one failure
  // is enough for status 1.
  EXPECT_EQ(bad.out, p64.out + "\n" + p128.out);
  EXPECT_EQ(bad.err, "Error: read missing.zeqexe" + NOT_FOUND +
                         "Error: read words.zeqexe\n\nCaused by:\n    invalid package: segment table announces "
                         "544501615 segments, more than 512\n");

  // --tile applies to every package: p64 has no tile 100.
  const auto tile = pkg({"show", "p128.zeqexe", "p64.zeqexe", "--tile", "100"});
  EXPECT_EQ(tile.status, 1);
  EXPECT_EQ(tile.out, pkg({"show", "p128.zeqexe", "--tile", "100"}).out);
  EXPECT_EQ(tile.err, "Error: p64.zeqexe has no physical tile 100 (it has tiles 0-63)\n");
}

// Here each listing comes under a line with the file's name, since the listing itself names just
// the tile.
TEST_F(Packages, DisasmSeveralPackages) {
  const auto p64 = pkg({"disasm", "p64.zeqexe", "--tile", "5"});
  const auto q64 = pkg({"disasm", "q64.zeqexe", "--tile", "5"});
  const auto both = pkg({"disasm", "p64.zeqexe", "q64.zeqexe", "--tile", "5"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.err, "");
  EXPECT_EQ(both.out, "p64.zeqexe:\n" + p64.out + "\nq64.zeqexe:\n" + q64.out);

  // The first heading has no empty line before it, whichever package comes first.
  const auto bad = pkg({"disasm", "missing.zeqexe", "q64.zeqexe", "p64.zeqexe", "--tile", "5"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "q64.zeqexe:\n" + q64.out + "\np64.zeqexe:\n" + p64.out);
  EXPECT_EQ(bad.err, "Error: read missing.zeqexe" + NOT_FOUND);

  const auto tile = pkg({"disasm", "p64.zeqexe", "p128.zeqexe", "--tile", "100"});
  EXPECT_EQ(tile.status, 1);
  // A package that lacks the tile gets no heading either, so p128 is the first to be printed and
  // has no empty line in front.
  EXPECT_EQ(tile.out, "p128.zeqexe:\n" + pkg({"disasm", "p128.zeqexe", "--tile", "100"}).out);
  EXPECT_EQ(tile.err, "Error: p64.zeqexe has no physical tile 100 (it has tiles 0-63)\n");
}

// run of several packages: each one's summary under its heading, and each
// failing package's report; the status is the worst.
TEST_F(Packages, RunSeveralPackages) {
  const auto p64 = pkg({"run", "p64.zeqexe"});
  const auto trap64 = pkg({"run", "trap64.zeqexe"});
  const auto q64 = pkg({"run", "q64.zeqexe"});
  // The runs of single packages are the reference for everything below, so they have to behave as
  // expected first. The report of trap64 must not be empty, or the comparison of joined reports
  // would prove little.
  ASSERT_EQ(p64.status, 0) << p64.err;
  ASSERT_EQ(trap64.status, 1);
  ASSERT_NE(trap64.err, "");
  const auto good = pkg({"run", "p64.zeqexe", "q64.zeqexe"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "p64.zeqexe:\n" + p64.out + "\nq64.zeqexe:\n" + q64.out);
  EXPECT_EQ(good.err, "");

  // trap64 is named twice and is run and reported twice. The missing file between them affects
  // neither its neighbours' output nor the order of the reports.
  const auto run = pkg({"run", "trap64.zeqexe", "missing.zeqexe", "p64.zeqexe", "trap64.zeqexe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "trap64.zeqexe:\n" + trap64.out + "\np64.zeqexe:\n" + p64.out + "\ntrap64.zeqexe:\n" + trap64.out);
  EXPECT_EQ(run.err, trap64.err + "Error: read missing.zeqexe" + NOT_FOUND + trap64.err);

  // --tile applies to every package.
  const auto tile = pkg({"run", "p64.zeqexe", "q64.zeqexe", "--tile", "3"});
  EXPECT_EQ(tile.status, 0) << tile.err;
  EXPECT_EQ(tile.out, "p64.zeqexe:\n" + pkg({"run", "p64.zeqexe", "--tile", "3"}).out + "\nq64.zeqexe:\n" +
                          pkg({"run", "q64.zeqexe", "--tile", "3"}).out);
}

// --json of several packages: one array of the documents, in the order
// given, laid out as the documents are.
TEST_F(Packages, JsonOfSeveralPackagesIsOneArray) {
  // --tile 2 keeps the documents short; it has no bearing on how they are joined.
  const auto p64 = pkg({"show", "p64.zeqexe", "--json", "--tile", "2"});
  const auto p128 = pkg({"show", "p128.zeqexe", "--json", "--tile", "2"});
  const auto show = pkg({"show", "p64.zeqexe", "p128.zeqexe", "--json", "--tile", "2"});
  EXPECT_EQ(show.status, 0) << show.err;
  using Ordered = nlohmann::ordered_json;
  // The expected text is made by parsing the single documents in order, putting them in an array
  // and printing it with an indent of 2. This checks that the documents are indented one level
  // deeper inside the array and that their members keep their order.
  EXPECT_EQ(show.out,
            Ordered::array({test::parse_ordered_json(p64.out), test::parse_ordered_json(p128.out)}).dump(2) + "\n");
  const auto documents = test::parse_json(show.out);
  ASSERT_TRUE(documents.is_array());
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0], test::parse_json(p64.out));
  EXPECT_EQ(documents[1], test::parse_json(p128.out));

  const auto trap64 = pkg({"run", "trap64.zeqexe", "--json"});
  const auto q64 = pkg({"run", "q64.zeqexe", "--json"});
  const auto run = pkg({"run", "trap64.zeqexe", "missing.zeqexe", "q64.zeqexe", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            Ordered::array({test::parse_ordered_json(trap64.out), test::parse_ordered_json(q64.out)}).dump(2) + "\n");
  EXPECT_EQ(run.err, trap64.err + "Error: read missing.zeqexe" + NOT_FOUND);
  EXPECT_EQ(test::parse_json(run.out).size(), 2u);

  // No package read: an empty array.
  const auto none = pkg({"show", "missing.zeqexe", "missing.zeqexe", "--json"});
  EXPECT_EQ(none.status, 1);
  // The array depends on how many packages were named, not on how many could be read: a single
  // unreadable package with --json prints nothing, as FilesThatAreNotPackages checks.
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "Error: read missing.zeqexe" + NOT_FOUND + "Error: read missing.zeqexe" + NOT_FOUND);
}

// "-" reads standard input, which goes by "(standard input)".
TEST_F(Packages, StandardInput) {
  const auto file = pkg({"show", "p64.zeqexe"});
  const auto show = pkg_reading("p64.zeqexe", {"show", "-"});
  EXPECT_EQ(show.status, 0) << show.err;
  // Makes sure that what is cut off below is just the line with the name.
  ASSERT_TRUE(file.out.starts_with("Package p64.zeqexe\n"));
  EXPECT_EQ(show.out, "Package (standard input)\n" + file.out.substr(file.out.find('\n') + 1));

  const auto several = pkg_reading("q64.zeqexe", {"disasm", "p64.zeqexe", "-"});
  EXPECT_EQ(several.status, 0) << several.err;
  EXPECT_EQ(several.out, "p64.zeqexe:\n" + pkg({"disasm", "p64.zeqexe"}).out + "\n(standard input):\n" +
                             pkg({"disasm", "q64.zeqexe"}).out);

  // Standard input holds p64 in both rounds and stands once for A and once for B.
  for (const auto& [a, b] : {std::pair{"-", "q64.zeqexe"}, std::pair{"q64.zeqexe", "-"}}) {
    const auto diff = pkg_reading("p64.zeqexe", {"diff", a, b});
    // The same comparison with p64 named in place of "-". The operands are C strings, so they are
    // wrapped in std::string to compare their text and not their addresses. diff's text does not
    // name the files, so both outputs must be equal.
    const auto files =
        pkg({"diff", std::string(a) == "-" ? "p64.zeqexe" : a, std::string(b) == "-" ? "p64.zeqexe" : b});
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_EQ(diff.out, files.out);
    // Two empty outputs would be equal as well, so this makes sure that there was a difference to
    // print.
    EXPECT_NE(diff.out, "");
  }

  const auto empty = pkg_reading("/dev/null", {"show", "-", "p64.zeqexe"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, file.out);
  EXPECT_EQ(empty.err, "Error: read (standard input)\n\nCaused by:\n    invalid package: file is empty\n");
  const auto tile = pkg_reading("p64.zeqexe", {"disasm", "-", "--tile", "64"});
  EXPECT_EQ(tile.status, 1);
  EXPECT_EQ(tile.err, "Error: (standard input) has no physical tile 64 (it has tiles 0-63)\n");

  // Standard input can be read once.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "-", "-"},
                                               {"show", "-", "-"},
                                               {"disasm", "-", "p64.zeqexe", "-"},
                                               {"run", "-", "-", "--json"}}) {
    // A second "-" could find nothing left to read, so it is refused as a usage error, with status
    // 2 and before any output.
    const auto twice = pkg_reading("p64.zeqexe", args);
    EXPECT_EQ(twice.status, 2) << args[0];
    EXPECT_EQ(twice.out, "") << args[0];
    EXPECT_TRUE(
        twice.err.starts_with("error: standard input can be read only once: give - once\n\nUsage: zeq-pkg " + args[0]))
        << twice.err;
  }
}

// disasm --start-address A --stop-address B lists the words at A and above,
// below B: the lines of the whole listing, under the headings of their segments.
TEST_F(Packages, DisasmAddressRange) {
  const std::string listing = pkg({"disasm", "p64.zeqexe"}).out;
  const auto line = lines_of(listing);
  // 0: tile, 1: empty, 2: stub segment, 3-4: its words at 0x4c010 and 0x4c014,
  // 5: empty, 6: runtime segment, 7...: its words from 0x4c018.
  ASSERT_GT(line.size(), 12u);
  // With the assertion on the number of lines, these check the layout described above, since every
  // index used below depends on it.
  ASSERT_EQ(line[1], "\n");
  ASSERT_EQ(line[5], "\n");
  // The listed line for a word of the runtime. 0x4c01c gives 7 + 4 / 4 = 8. The address must be a
  // multiple of 4 inside the runtime's segment.
  auto runtime_word = [&](std::uint32_t address) { return line[7 + (address - 0x4c018) / 4]; };
  auto disasm = [&](std::vector<std::string> range) {
    range.insert(range.begin(), {"disasm", "p64.zeqexe"});
    return pkg(range);
  };
  struct Case {
    std::vector<std::string> range;
    std::string listed;
  };
  // An empty range is not an error: the tile's heading stays, and this note takes the place of the
  // segments.
  const std::string no_words = line[0] + "\n(no words in the address range)\n";
  // Starts at the empty line before the last heading, so it can be appended directly after the
  // tile's line.
  const std::string last_segment = listing.substr(listing.rfind("\nSegment "));
  // A word counts by its first byte. From 0x4c015, the word at 0x4c014 is out although three of
  // its bytes lie in the range; up to 0x4c01d, the word at 0x4c01c is in although just one byte
  // does. Segments without a listed word lose their heading too. The data at 0x58000 needs --all,
  // so without it that range is empty.
  const Case cases[] = {
      // Inside a segment, in hexadecimal and in decimal (0x4c01c is 311324).
      {{"--start-address", "0x4c01c", "--stop-address", "0x4c024"},
       line[0] + "\n" + line[6] + runtime_word(0x4c01c) + runtime_word(0x4c020)},
      {{"--start-address", "311324", "--stop-address", "0X4C024"},
       line[0] + "\n" + line[6] + runtime_word(0x4c01c) + runtime_word(0x4c020)},
      // Across two segments.
      {{"--start-address", "0x4c014", "--stop-address", "0x4c01c"},
       line[0] + "\n" + line[2] + line[4] + "\n" + line[6] + runtime_word(0x4c018)},
      // A word is listed when its address is in the range.
      {{"--start-address", "0x4c015", "--stop-address", "0x4c01d"},
       line[0] + "\n" + line[6] + runtime_word(0x4c018) + runtime_word(0x4c01c)},
      // Only one end.
      {{"--stop-address", "0x4c018"}, line[0] + line[1] + line[2] + line[3] + line[4]},
      {{"--start-address", fmt::format("0x{:x}", p64_.program)}, line[0] + last_segment},
      {{"--start-address", "0", "--stop-address", "0xffffffffffffffff"}, listing},
      // Nothing: an empty range, a range between the code segments' words.
      {{"--start-address", "0x4c020", "--stop-address", "0x4c020"}, no_words},
      {{"--start-address", "0x4c021", "--stop-address", "0x4c024"}, no_words},
      {{"--start-address", "0x58000", "--stop-address", "0x58004"}, no_words},
      {{"--stop-address", "0x4c010"}, no_words},
  };
  for (const auto& c : cases) {
    const auto run = disasm(c.range);
    EXPECT_EQ(run.status, 0) << c.range[1] << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.listed) << c.range[0] << " " << c.range[1];
  }

  // With --all, the data segment's word; with --tile, that tile's words.
  const auto all = pkg({"disasm", "p64.zeqexe", "--all"}).out;
  // Needed by the substr below, which takes what --all adds after the plain listing.
  ASSERT_TRUE(all.starts_with(listing));
  // From the runtime's last word to the end of the data word, so the result spans three segments.
  // The start is given in decimal.
  const auto all_range =
      disasm({"--all", "--start-address", fmt::format("{}", p64_.program - 4), "--stop-address", "0x58004"});
  EXPECT_EQ(all_range.out,
            line[0] + "\n" + line[6] + runtime_word(p64_.program - 4) + last_segment + all.substr(listing.size()));
  const auto tile5 = lines_of(pkg({"disasm", "p64.zeqexe", "--tile", "5"}).out);
  EXPECT_EQ(disasm({"--tile", "5", "--start-address", "0x4c01c", "--stop-address", "0x4c020"}).out,
            tile5[0] + "\n" + tile5[6] + tile5[8]);
  // Tile 0 and tile 5 must differ at this word, or the check before it could pass with the wrong
  // tile's listing.
  EXPECT_NE(tile5[8], line[8]) << "tile 5's patched value";

  // Several packages, each limited alike.
  EXPECT_EQ(pkg({"disasm", "p64.zeqexe", "q64.zeqexe", "--stop-address", "0x4c018"}).out,
            "p64.zeqexe:\n" + disasm({"--stop-address", "0x4c018"}).out + "\nq64.zeqexe:\n" +
                pkg({"disasm", "q64.zeqexe", "--stop-address", "0x4c018"}).out);
}

TEST_F(Packages, DisasmAddressRangeUsageErrors) {
  const std::string usage =
      "\n\nUsage: zeq-pkg disasm PACKAGE... [--tile N] [--all] [--start-address A] [--stop-address B] "
      "[--symbols FILE]\n\n"
      "For more information, try '--help'.\n";
  // Each option with the letter that stands for its value in the message.
  const char* const options[][2] = {{"--start-address", "A"}, {"--stop-address", "B"}};
  for (const char* value :
       {"x", "0x", "-1", "0x1g", "1e3", " 16", "0x-1", "18446744073709551616", "0x10000000000000000"}) {
    for (const auto* option : options) {
      std::vector<std::string> args = {"disasm", "p64.zeqexe"};
      args.push_back(option[0]);
      args.push_back(value);
      const auto run = pkg(std::move(args));
      EXPECT_EQ(run.status, 2) << option[0] << " " << value;
      EXPECT_EQ(run.out, "");
      // The value is repeated as it was typed. The two longest values are both 2^64, one in
      // decimal and one in hexadecimal, and the first that is refused: 0xffffffffffffffff is
      // accepted in the test above.
      EXPECT_EQ(run.err, fmt::format("error: {}: {} must be an address, hexadecimal after 0x or decimal, below "
                                     "2^64: {}{}",
                                     option[0], option[1], value, usage));
    }
  }
  const auto reversed = pkg({"disasm", "p64.zeqexe", "--stop-address", "311324", "--start-address", "0x4c020"});
  EXPECT_EQ(reversed.status, 2);
  EXPECT_EQ(reversed.out, "");
  // The message prints both addresses in hexadecimal, so the 311324 given appears as 0x4c01c. The
  // options may come in either order; just a start above the stop is refused, while equal ones
  // give an empty range.
  EXPECT_EQ(reversed.err, "error: --start-address 0x4c020 is above --stop-address 0x4c01c" + usage);
}

// A trace follows one tile of one package.
TEST_F(Packages, RunTraceOfTwoPackagesIsAUsageError) {
  // --tile is given, so the number of packages is the one thing wrong here.
  const auto run = pkg({"run", "p64.zeqexe", "q64.zeqexe", "--tile", "0", "--trace"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      run.err,
      "error: --trace follows one tile of one package: name one PACKAGE (2 given)\n\n"
      "Usage: zeq-pkg run PACKAGE... [--tile N] [--max-steps N] [--jobs N] [--trace] [--json] [--symbols FILE]\n\n"
      "For more information, try '--help'.\n");
}

// The first word is a command, in the help and in every error.
TEST_F(Packages, TheFirstWordIsACommand) {
  const std::string usage = "\n\nUsage: zeq-pkg COMMAND [OPTIONS] ...\n\nFor more information, try '--help'.\n";
  const auto none = pkg({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "error: a command is required (show, diff, disasm or run)" + usage);
  const auto bogus = pkg({"bogus", "p64.zeqexe"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.err, "error: unknown command bogus (show, diff, disasm or run)" + usage);

  const auto help = pkg({"--help"});
  EXPECT_NE(help.out.find("Usage: zeq-pkg [OPTIONS] COMMAND\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\nCommands:\n  show "), std::string::npos) << help.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--help"},
                                               {"bogus"},
                                               {"-V", "bogus"},
                                               {"show", "--help"},
                                               {"diff", "--help"},
                                               {"disasm", "--help"},
                                               {"run", "--help"},
                                               {"show"},
                                               {"diff", "a"},
                                               {"run", "--trace"},
                                               {"--bogus"},
                                               {"show", "p64.zeqexe", "--bogus"}}) {
    const auto run = pkg(args);
    // Both streams are searched, because help goes to standard output and usage errors to standard
    // error.
    for (const std::string& text : {run.out, run.err}) {
      std::string lower = text;
      // The parameter is unsigned char because std::tolower is undefined for negative values other
      // than EOF, which a plain char can hold.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(lower.find("subcommand"), std::string::npos) << text;
    }
  }
}

// A file name may hold any byte: the text forms and error reports print it
// escaped, as package text is; JSON keeps it exact.
TEST_F(Packages, FileNamesAreEscaped) {
  const std::string name = "p\x1b]0;title\x07\n.zeqexe";
  std::filesystem::copy_file(path("p64.zeqexe"), path(name), std::filesystem::copy_options::overwrite_existing);
  // The name as the text forms have to print it: the two control bytes as \x and two digits, the
  // newline as \n, the rest unchanged.
  const std::string shown = "p\\x1b]0;title\\x07\\n.zeqexe";

  const auto show = pkg({"show", name});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("Package " + shown + "\n")) << show.out.substr(0, 100);

  const auto several = pkg({"run", name, "p64.zeqexe"});
  EXPECT_EQ(several.status, 0) << several.err;
  EXPECT_TRUE(several.out.starts_with(shown + ":\n")) << several.out.substr(0, 100);

  const auto tile = pkg({"show", name, "--tile", "64"});
  EXPECT_EQ(tile.status, 1);
  EXPECT_EQ(tile.err, "Error: " + shown + " has no physical tile 64 (it has tiles 0-63)\n");

  // The escaping covers names that cannot be opened too, so a report does not send the sequence to
  // the terminal.
  const auto missing = pkg({"show", "missing\x1b[2J.zeqexe"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: read missing\\x1b[2J.zeqexe\n\nCaused by:\n    No such file or directory\n");

  for (const std::string command : {"show", "run"}) {
    SCOPED_TRACE(command);
    const auto json = pkg({command, name, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(test::parse_json(json.out).at("file"), name);
  }
}

// Running out of memory is an error report with status 1, not an abort.
// Where the address space runs out depends on the binary, its shared
// libraries and the package, so each command runs under a ladder of limits:
// every run either succeeds or reports an error without a signal, and the
// tightest limits under which the program starts end in the out-of-memory
// report. Under the tightest of all the dynamic loader cannot map the
// program's libraries, and it never starts. AddressSanitizer needs terabytes of address space, so
// the sanitized build cannot run this.
TEST_F(Packages, OutOfMemoryIsAnErrorReport) {
  if (!ADDRESS_SPACE_LIMITS) GTEST_SKIP() << "an address space limit cannot apply under AddressSanitizer";
  for (const std::string command : {"show", "run"}) {
    // Set once some limit ends in exactly the out-of-memory report. It is kept per command, so
    // that show cannot stand in for run.
    bool out_of_memory = false;
    for (const int kilobytes : {3000, 4000, 5000, 6000, 7000, 8000, 10000, 12000, 16000}) {
      SCOPED_TRACE(command + " under " + std::to_string(kilobytes) + " KiB");
      // The limit is the script's $0 and the command its "$@". Output is discarded, so what is
      // judged is the status, the signal and the error text.
      const auto run =
          test::run_program({"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\" >/dev/null", std::to_string(kilobytes),
                             test::pkg_tool(), command, "--json", "p1472.zeqexe"},
                            env(), directory());
      EXPECT_EQ(run.signal, 0);
      // The limit was high enough. Which step of the ladder this happens at is left open.
      if (run.status == 0) continue;
      // Status 127 with this message comes from the dynamic loader: the program did not start, so
      // the run says nothing about its handling of memory.
      if (run.status == 127 && run.err.find("error while loading shared libraries") != std::string::npos) continue;
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
      // A limit may also end in another error report, which the checks above accept. At least one
      // has to give this exact text, which names no file and has no causes.
      out_of_memory = out_of_memory || run.err == "Error: out of memory\n";
    }
    EXPECT_TRUE(out_of_memory) << command;
  }
}

}  // namespace
}  // namespace zeq::pkg
