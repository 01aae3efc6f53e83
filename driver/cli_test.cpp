// The command line, run as the built binary: help, version, the tile rule and
// usage errors with their exit statuses.
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

#include <fstream>

namespace zeq::driver {
namespace {

using zeq::test::run_program;
using zeq::test::ScratchDir;

// Runs the built zeq-codegen binary as a child process and checks its exit status, standard output
// and standard error. The tests tell three outcomes apart: 0 for help and version, 1 when the tile
// rule or the build fails, and 2 when the command line itself is refused. Expected text is
// compared whole where stray output must fail the test, and searched for where usage text may
// surround it. Tests that need files make their own ScratchDir and point TMPDIR and often
// ZEQ_KERNEL_CACHE into it, so they share no state and leftovers can be detected.
TEST(CommandLine, HelpAndVersion) {
  for (const char* flag : {"--help", "-h"}) {
    auto run = run_program({test::codegen_tool(), flag}, {{"KVASSEL_SDK_ENABLED", std::nullopt}});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.err, "") << flag;
    // Each fragment is looked up on its own, so order and layout between fragments are free, but
    // help that wraps a line inside one of them fails.
    for (const char* text : {"Build a minimal ZEQ21 package that starts every tile and records completion",
                             "OUTPUT",
                             "Destination `.zeqexe` package",
                             "--sdk",
                             "SDK",
                             "Kvassel SDK root containing bin/kvsc and bin/kvs-objdump",
                             "KVASSEL_SDK_ENABLED",
                             "--tiles",
                             "TILES",
                             "Number of consecutive physical tiles to include",
                             "1472",
                             "--runtime-source",
                             "RUNTIME_SOURCE",
                             "Override the retained static runtime assembly source",
                             "--map",
                             "FILE",
                             "Also write a link map of the runtime to FILE",
                             "TILES must be a nonzero multiple of 64, at most 1472",
                             "Exit status: 0 when the package is written; 1 when the build fails",
                             "2 for a malformed command line"})
      EXPECT_NE(run.out.find(text), std::string::npos) << flag << " lacks " << text << "\n" << run.out;
  }
  for (const char* flag : {"--version", "-V"}) {
    auto run = run_program({test::codegen_tool(), flag});
    EXPECT_EQ(run.status, 0);
    // The whole output is compared, newline included, so a version bump must change this string
    // too.
    EXPECT_EQ(run.out, "zeq-codegen 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
}

// The manual page renders without warnings and describes every option that
// --help lists.
TEST(CommandLine, ManualPage) {
  const std::string page = std::string(ZEQ_BINARY_DIR) + "/man/zeq-codegen.1";
  // The skip leaves the test at once, so the comparison with --help below is not made on a machine
  // without man.
  if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  auto rendered = test::render_man_page(page);
  EXPECT_EQ(rendered.status, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "");
  EXPECT_NE(rendered.out.find("zeq-codegen - build a minimal ZEQ21 package"), std::string::npos) << rendered.out;
  EXPECT_EQ(rendered.out.find('`'), std::string::npos) << rendered.out;
  // The newlines on both sides make a match only when the heading stands alone and unindented on
  // its line; the same word in running text does not count.
  for (const char* section : {"\nSYNOPSIS\n", "\nOPTIONS\n", "\nENVIRONMENT\n", "\nEXIT STATUS\n", "\nEXAMPLES\n"})
    EXPECT_NE(rendered.out.find(section), std::string::npos) << section;
  const auto help = run_program({test::codegen_tool(), "--help"});
  std::size_t options = 0;
  // The search resumes just past the two dashes. The single hyphen inside --runtime-source never
  // matches, so that option is found once per mention.
  for (std::size_t at = help.out.find("--"); at != std::string::npos; at = help.out.find("--", at + 2)) {
    // The hyphen is in the set so that --runtime-source is taken whole; a space, comma or newline
    // ends the name. If the text ends first, end is npos and substr simply takes the rest.
    const std::size_t end = help.out.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string option = help.out.substr(at, end - at);
    // A bare -- with no letters after it is no option, and is not counted.
    if (option.size() <= 2) continue;
    ++options;
    EXPECT_NE(rendered.out.find(option), std::string::npos) << option << " is not in the manual page";
  }
  // Guards against a loop that found nothing and so checked nothing. It counts mentions, so an
  // option named twice in the help counts twice.
  EXPECT_GE(options, 5u) << help.out;
}

// The tile rule is checked before anything touches the SDK or the file system.
TEST(CommandLine, TileRule) {
  // 63 and 65 sit on either side of a valid 64, and 1536 is 24 * 64, one step above the limit of
  // 23 * 64 = 1472. 0100 must be read as decimal 100: as octal it would be 64 and pass. 4294967295
  // still fits 32 bits, so it gets as far as the tile rule and exits with 1, unlike 4294967296 in
  // UsageErrors.
  for (const char* tiles : {"0", "63", "65", "1536", "0100", "4294967295"}) {
    ScratchDir scratch;
    const auto output = scratch.path() / "out" / "p.zeqexe";
    // Output, temporary files and cache all point into the scratch directory, so anything created
    // early, even the parent directory "out", makes the is_empty check below fail.
    auto run = run_program(
        {test::codegen_tool(), output.string(), "--sdk", (scratch.path() / "sdk").string(), "--tiles", tiles},
        {{"TMPDIR", scratch.path().string()}, {"ZEQ_KERNEL_CACHE", (scratch.path() / "cache").string()}});
    EXPECT_EQ(run.status, 1) << tiles;
    EXPECT_EQ(run.out, "") << tiles;
    EXPECT_EQ(run.err, "Error: --tiles must be a nonzero multiple of 64 and at most 1472\n") << tiles;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << tiles;
  }
}

// ZEQ_LOG takes info or debug; any other value is said once, and the build
// goes on without events. An empty value is no setting.
TEST(CommandLine, UnknownLogLevel) {
  struct Case {
    std::string value;
    // What standard error must hold before the tile error; empty when no notice is expected.
    std::string notice;
  };
  // INFO is refused, so level names are case-sensitive. For info the empty notice also means that
  // no event is written before the tile rule fails.
  const Case cases[] = {
      {"verbose", "zeq-codegen: ZEQ_LOG=verbose is not a log level (info or debug); events stay off\n"},
      {"INFO", "zeq-codegen: ZEQ_LOG=INFO is not a log level (info or debug); events stay off\n"},
      {"", ""},
      {"info", ""},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    // Zero tiles end the run at the tile rule, so no SDK is needed and standard error holds just
    // the notice, if there is one, and one known error.
    auto run = run_program(
        {test::codegen_tool(), (scratch.path() / "p.zeqexe").string(), "--sdk", "/nonexistent", "--tiles", "0"},
        {{"ZEQ_LOG", c.value}, {"TMPDIR", scratch.path().string()}});
    EXPECT_EQ(run.status, 1) << c.value;
    // Comparing the whole text proves that the notice comes first and appears only once.
    EXPECT_EQ(run.err, c.notice + "Error: --tiles must be a nonzero multiple of 64 and at most 1472\n") << c.value;
  }
}

TEST(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    zeq::test::EnvChanges env;
  };
  // The first six give --tiles a value refused before the tile rule: not a number, signed,
  // hexadecimal, empty, or 2^32, one too large for 32 bits. The others lack an SDK root or OUTPUT,
  // use an unknown option, give a second OUTPUT, or try -s, which is not short for --sdk. The case
  // without an SDK root removes KVASSEL_SDK_ENABLED, which could otherwise supply one.
  const Case cases[] = {
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", "abc"}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", "-64"}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", "0x40"}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", "+64"}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", ""}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--tiles", "4294967296"}, {}},
      {{"out.zeqexe"}, {{"KVASSEL_SDK_ENABLED", std::nullopt}}},
      {{"--sdk", "/nonexistent"}, {}},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--bogus"}, {}},
      {{"out.zeqexe", "extra.zeqexe", "--sdk", "/nonexistent"}, {}},
      {{"out.zeqexe", "-s", "/nonexistent"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {test::codegen_tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program(argv, c.env);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Status 2 is the point here: a tile count that got through parsing and then broke the tile
    // rule would exit with 1.
    EXPECT_EQ(run.status, 2) << joined << run.err;
    EXPECT_EQ(run.out, "") << joined;
    EXPECT_NE(run.err, "") << joined;
  }
}

// An empty path names no file: OUTPUT, --map and --runtime-source are refused
// as usage errors that say which, before anything is built.
TEST(CommandLine, EmptyPathsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"", "--sdk", "/nonexistent"}, "error: OUTPUT: must not be empty\n"},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--map", ""}, "error: --map: must not be empty\n"},
      {{"out.zeqexe", "--sdk", "/nonexistent", "--runtime-source", ""}, "error: --runtime-source: must not be empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ScratchDir scratch;
    std::vector<std::string> argv = {test::codegen_tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The run starts in the scratch directory, so the relative out.zeqexe would land there and be
    // caught by the is_empty check.
    auto run = run_program(
        argv, {{"TMPDIR", scratch.path().string()}, {"ZEQ_KERNEL_CACHE", (scratch.path() / "cache").string()}},
        scratch.path());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: zeq-codegen"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

// An empty SDK root, from --sdk or from KVASSEL_SDK_ENABLED, is a usage
// error: it would run bin/kvsc of the working directory, as a planted one
// here would show.
TEST(CommandLine, EmptySdkRootIsRefused) {
  struct Case {
    std::vector<std::string> args;
    zeq::test::EnvChanges env;
    std::string says;
  };
  // The first two differ only in the variable: an explicit empty --sdk is refused even when
  // KVASSEL_SDK_ENABLED names a root, with no fallback to it. In the third the variable is set but
  // empty, which has its own message.
  const Case cases[] = {
      {{"out.zeqexe", "--sdk", ""}, {{"KVASSEL_SDK_ENABLED", std::nullopt}}, "error: --sdk: must not be empty\n"},
      {{"out.zeqexe", "--sdk", ""}, {{"KVASSEL_SDK_ENABLED", "/nonexistent"}}, "error: --sdk: must not be empty\n"},
      {{"out.zeqexe"},
       {{"KVASSEL_SDK_ENABLED", ""}},
       "error: --sdk is required (KVASSEL_SDK_ENABLED is set but empty, and an empty SDK root names no SDK)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ScratchDir scratch;
    std::filesystem::create_directories(scratch.path() / "bin");
    for (const char* program : {"kvsc", "kvs-objdump"}) {
      const auto path = scratch.path() / "bin" / program;
      // The temporary stream is closed at the end of this statement, so the script is complete
      // before it could be run. If run, it leaves its marker in the working directory, which is
      // the scratch directory.
      std::ofstream(path) << "#!/bin/sh\ntouch planted-program-ran\nexit 1\n";
      // Without the execute bit the planted programs could not start, and the marker check below
      // would pass without proving anything.
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    // A copy, since the cases are const; the scratch paths are added to the case's own setting of
    // KVASSEL_SDK_ENABLED.
    zeq::test::EnvChanges env = c.env;
    env["TMPDIR"] = scratch.path().string();
    env["ZEQ_KERNEL_CACHE"] = (scratch.path() / "cache").string();
    std::vector<std::string> argv = {test::codegen_tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program(argv, env, scratch.path());
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "planted-program-ran"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "out.zeqexe"));
  }
}

// A file name may hold any byte: the parser's messages quote it escaped.
TEST(CommandLine, UsageErrorsEscapeWhatTheyQuote) {
  // The value is a 6 followed by a terminal control sequence, from ESC to BEL. It is no number, so
  // the parser refuses it and has to quote it.
  auto run = run_program({test::codegen_tool(), "out.zeqexe", "--sdk", "/nonexistent", "--tiles", "6\x1b]0;x\x07"});
  EXPECT_EQ(run.status, 2);
  // The doubled backslashes look for the visible text \x1b and \x07; the next check makes sure
  // that no raw ESC byte comes through as well.
  EXPECT_NE(run.err.find("6\\x1b]0;x\\x07"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
}

// The SDK root comes from --sdk, else from KVASSEL_SDK_ENABLED. A nonexistent
// root is noticed only when the toolchain examines the compiler.
TEST(CommandLine, SdkRootSources) {
  ScratchDir scratch;
  const auto env_sdk = scratch.path() / "env-sdk";
  std::filesystem::create_directories(env_sdk / "bin");
  for (const char* program : {"kvsc", "kvs-objdump"}) {
    const auto path = env_sdk / "bin" / program;
    // The message and the unusual status 3 identify this stub, so the expected errors show which
    // SDK root was used.
    std::ofstream(path) << "#!/bin/sh\necho from-env-sdk >&2\nexit 3\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  const std::string missing_sdk = (scratch.path() / "missing-sdk").string();
  const std::string source = (scratch.path() / "rt.S").string();
  std::ofstream(source) << "# runtime\n";
  const std::string output = (scratch.path() / "out.zeqexe").string();
  const zeq::test::EnvChanges env = {{"KVASSEL_SDK_ENABLED", env_sdk.string()},
                                     {"TMPDIR", scratch.path().string()},
                                     {"ZEQ_KERNEL_CACHE", (scratch.path() / "cache").string()}};

  auto only_env = run_program({test::codegen_tool(), output, "--runtime-source", source}, env);
  EXPECT_EQ(only_env.status, 1);
  EXPECT_EQ(only_env.out, "");
  // The stub writes its line straight to standard error, ahead of the tool's report. Its status 3
  // appears only in the text; the tool itself exits with 1.
  EXPECT_EQ(only_env.err, "from-env-sdk\nError: compile " + source +
                              "\n\nCaused by:\n    tool failed: kvsc exited with exit status: 3\n");

  // The variable still names the stub SDK here. The missing from-env-sdk line shows that --sdk
  // wins, and that a root that does not exist is not replaced by the one from the environment.
  auto both = run_program({test::codegen_tool(), output, "--sdk", missing_sdk, "--runtime-source", source}, env);
  EXPECT_EQ(both.status, 1);
  // Two causes are numbered from 0, while the single cause above has no number.
  EXPECT_EQ(both.err, "Error: compile " + source +
                          "\n\nCaused by:\n    0: I/O error: No such file or directory\n"
                          "    1: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
}  // namespace zeq::driver
