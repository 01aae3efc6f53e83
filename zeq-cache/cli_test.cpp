// zeq-cache run as the built binary beside builds of the built zeq-codegen
// with the SDK stand-in: its help, version and usage errors; each command on
// a cache of a few entries; a damaged entry found by verify; trim and clear
// while 20 builds of five sources run through the same cache; and a build
// after clear, which fills the cache again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/version.hpp"
#include "testing/files.hpp"
#include "testing/json.hpp"
#include "testing/package_run.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::cache {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::read_text;
using test::run_program;

constexpr int SOURCES = 5;

// A scratch directory with its own cache and five runtime sources, each the
// default runtime with a comment of its own, so that each has a key of its own.
class CacheTool : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < SOURCES; ++i)
      test::write_file(source(i), test::runtime_source() + fmt::format("# source {}\n", i));
  }

  fs::path cache() const { return dir_ / "cache"; }
  fs::path source(int i) const { return dir_ / fmt::format("runtime{}.S", i); }

  test::EnvChanges env() const {
    return {{"TMPDIR", dir_.path().string()}, {"ZEQ_KERNEL_CACHE", cache().string()}, {"ZEQ_LOG", std::nullopt}};
  }

  ProgramRun tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {test::cache_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env());
  }

  ProgramRun build(int i, const fs::path& output) const {
    return run_program({test::codegen_tool(), output.string(), "--sdk", test::sdk_root().string(), "--tiles", "64",
                        "--runtime-source", source(i).string()},
                       env());
  }

  // The key of each source's entry, from list --json.
  std::map<std::string, std::string> keys_by_source() const {
    std::map<std::string, std::string> keys;
    const ProgramRun list = tool({"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    const auto document = test::parse_json(list.out);
    for (const auto& entry : document["entries"]) keys[entry["source"]] = entry["key"];
    return keys;
  }

  test::ScratchDir dir_;
};

TEST_F(CacheTool, HelpVersionAndUsageErrors) {
  const ProgramRun version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zeq-cache " + std::string(VERSION) + "\n");
  const ProgramRun help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  // The commands, in this order.
  std::size_t at = 0;
  for (const char* command : {"\n  show ", "\n  list ", "\n  verify ", "\n  trim ", "\n  clear "}) {
    const std::size_t found = help.out.find(command, at);
    EXPECT_NE(found, std::string::npos) << command << help.out;
    at = found == std::string::npos ? at : found;
  }

  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  };
  const Case cases[] = {
      {{}, "a command is required (show, list, verify, trim or clear)", "zeq-cache COMMAND [OPTIONS]"},
      {{"prune"}, "unknown command prune (show, list, verify, trim or clear)", "zeq-cache COMMAND [OPTIONS]"},
      {{"trim"},
       "trim needs --max-size SIZE or --older-than AGE",
       "zeq-cache trim (--max-size SIZE | --older-than AGE)"},
      {{"trim", "--max-size", "1G", "--older-than", "3"},
       "--max-size excludes --older-than",
       "zeq-cache trim (--max-size SIZE | --older-than AGE)"},
      {{"trim", "--max-size", "5T"},
       "SIZE must be a decimal number with an optional suffix",
       "zeq-cache trim (--max-size SIZE | --older-than AGE)"},
      {{"trim", "--older-than", "3h"},
       "AGE must be a decimal number of days",
       "zeq-cache trim (--max-size SIZE | --older-than AGE)"},
      {{"list", "--csv"}, "--csv", "zeq-cache list [--json]"},
      {{"show", "extra"}, "extra", "zeq-cache show"},
      // A quoted argument is escaped, as in every report.
      {{"sh\x1b[2Jow"},
       "unknown command sh\\x1b[2Jow (show, list, verify, trim or clear)",
       "zeq-cache COMMAND [OPTIONS]"},
      {{"trim", "--max-size", "1\x1b[2J"}, ": 1\\x1b[2J", "zeq-cache trim (--max-size SIZE | --older-than AGE)"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = tool(c.args);
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n\nUsage: " + c.usage + "\n"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(cache())) << "a usage error touches nothing";
}

// Every command on a cache that builds filled: the entries, their sources, a
// damaged one that verify names with status 1, trim, and clear.
TEST_F(CacheTool, EachCommandOnACacheOfAFewEntries) {
  for (int i = 0; i < 3; ++i) {
    const ProgramRun built = build(i, dir_ / fmt::format("p{}.zeqexe", i));
    ASSERT_EQ(built.status, 0) << built.err;
  }
  const ProgramRun show = tool({"show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("cache root: " + cache().string() + "\nentries: 3\ntotal size: ")) << show.out;
  EXPECT_NE(show.out.find("\ndamaged entries: 0\nentries being filled: 0\nstaging directories no build owns: 0\n"),
            std::string::npos)
      << show.out;

  const auto keys = keys_by_source();
  ASSERT_EQ(keys.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(keys.contains(source(i).string())) << source(i);
  const ProgramRun list = tool({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 4) << list.out;
  for (const auto& [source, key] : keys) EXPECT_NE(list.out.find(key), std::string::npos);

  const ProgramRun sound = tool({"verify"});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_EQ(sound.out, "3 entries checked: 0 damaged\n");
  const std::string damaged_key = keys.at(source(1).string());
  fs::resize_file(cache() / damaged_key / "kernel.o", 10);
  const ProgramRun damaged = tool({"verify"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_TRUE(damaged.out.starts_with(damaged_key + ": kernel.o is 10 bytes, its record says ")) << damaged.out;
  EXPECT_TRUE(damaged.out.ends_with("\n3 entries checked: 1 damaged\n")) << damaged.out;
  EXPECT_EQ(damaged.err, "");

  // A build repairs it; then trim and clear.
  ASSERT_EQ(build(1, dir_ / "again.zeqexe").status, 0);
  EXPECT_EQ(tool({"verify"}).status, 0);
  const ProgramRun trim = tool({"trim", "--max-size", "1B"});
  EXPECT_EQ(trim.status, 0) << trim.err;
  EXPECT_TRUE(trim.out.starts_with("removed 3 entries, ")) << trim.out;
  EXPECT_TRUE(trim.out.ends_with("; 0 entries remain, 0 bytes\n")) << trim.out;
  ASSERT_EQ(build(0, dir_ / "p0.zeqexe").status, 0);
  const ProgramRun clear = tool({"clear"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_TRUE(clear.out.starts_with("removed 1 entry, ")) << clear.out;
  EXPECT_TRUE(fs::is_empty(cache()));
}

// Trim and clear, again and again, while 20 builds of five sources run
// through the same cache: every build succeeds and writes its source's
// package; a build after clear fills the cache again.
TEST_F(CacheTool, TrimAndClearWhileBuildsRun) {
  // Each source's package, built in a cache of its own beforehand.
  std::vector<std::string> expected;
  for (int i = 0; i < SOURCES; ++i) {
    const fs::path output = dir_ / fmt::format("expected{}.zeqexe", i);
    auto environment = env();
    environment["ZEQ_KERNEL_CACHE"] = (dir_ / "reference-cache").string();
    const ProgramRun built = run_program({test::codegen_tool(), output.string(), "--sdk", test::sdk_root().string(),
                                          "--tiles", "64", "--runtime-source", source(i).string()},
                                         environment);
    ASSERT_EQ(built.status, 0) << built.err;
    expected.push_back(read_text(output));
  }

  // Each of the 20 builders builds three times in a row, so that the
  // removals meet hits, fills and waits for a lock alike.
  constexpr int BUILDS = 20;
  constexpr int ROUNDS = 3;
  std::vector<ProgramRun> builds(BUILDS * ROUNDS);
  std::vector<ProgramRun> maintenance;
  std::atomic<bool> done{false};
  std::thread keeper([&] {
    const std::vector<std::vector<std::string>> commands = {
        {"clear"}, {"trim", "--max-size", "0B"}, {"trim", "--older-than", "0s"}, {"verify"}, {"show"}};
    for (std::size_t turn = 0; !done || turn < commands.size(); ++turn)
      maintenance.push_back(tool(commands[turn % commands.size()]));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < BUILDS; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < ROUNDS; ++round)
        builds[i * ROUNDS + round] = build(i % SOURCES, dir_ / fmt::format("p{}-{}.zeqexe", i, round));
    });
  for (auto& thread : threads) thread.join();
  done = true;
  keeper.join();

  for (int i = 0; i < BUILDS; ++i)
    for (int round = 0; round < ROUNDS; ++round) {
      const ProgramRun& run = builds[i * ROUNDS + round];
      ASSERT_EQ(run.status, 0) << i << "-" << round << ": " << run.err;
      EXPECT_EQ(read_text(dir_ / fmt::format("p{}-{}.zeqexe", i, round)), expected[i % SOURCES]) << i << "-" << round;
    }
  for (const ProgramRun& run : maintenance) {
    // verify may find what a removal left for a moment; nothing else fails.
    EXPECT_TRUE(run.status == 0 || run.out.ends_with("damaged\n")) << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
  test::expect_package_completes(dir_ / "p0-0.zeqexe");
  // After clear, the cache is empty; a build fills it again, and the next
  // build is a hit on that entry.
  const ProgramRun clear = tool({"clear"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  EXPECT_NE(tool({"show"}).out.find("\nentries: 0\n"), std::string::npos);
  ASSERT_EQ(build(3, dir_ / "refilled.zeqexe").status, 0);
  EXPECT_EQ(read_text(dir_ / "refilled.zeqexe"), expected[3]);
  const auto keys = keys_by_source();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains(source(3).string()));
  EXPECT_EQ(tool({"verify"}).out, "1 entry checked: 0 damaged\n");
}

}  // namespace
}  // namespace zeq::cache
