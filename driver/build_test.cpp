// Whole builds with the SDK stand-in and the default runtime, run as the built
// binary: the summary line, the package, the kernel cache and error reports.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::driver {
namespace {

using zeq::test::EnvChanges;
using zeq::test::run_program;
using zeq::test::ScratchDir;
using zeq::test::read_text;

const std::string TOOL = ZEQ_TOOL;
const std::filesystem::path REAL_SDK = ZEQ_SDK_DIR;

// An SDK whose programs log each run to a file and then run the real ones.
struct CountingSdk {
  std::filesystem::path root;
  std::filesystem::path log;

  explicit CountingSdk(const std::filesystem::path& dir) : root(dir / "sdk"), log(dir / "sdk.log") {
    std::filesystem::create_directories(root / "bin");
    for (const char* program : {"kvsc", "kvs-objdump"}) {
      const auto path = root / "bin" / program;
      std::ofstream(path) << "#!/bin/sh\necho " << program << " >> '" << log.string() << "'\nexec '"
                          << (REAL_SDK / "bin" / program).string() << "' \"$@\"\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  std::string runs() const { return std::filesystem::exists(log) ? read_text(log) : ""; }
};

struct Workspace {
  ScratchDir scratch;
  EnvChanges env;
  Workspace() {
    env = {{"TMPDIR", scratch.path().string()},
           {"ZEQ_KERNEL_CACHE", (scratch.path() / "cache").string()},
           {"ZEQ_LOG", std::nullopt}};
  }
  std::string path(const std::string& name) const { return (scratch.path() / name).string(); }
};

const std::regex SUMMARY(
    "package=(.*) tiles=([0-9]+) entry=0x([0-9a-f]+) program=0x([0-9a-f]+) completion=0x58000\n");

TEST(Build, DefaultRuntimePackages) {
  for (const char* tiles : {"64", "1472"}) {
    Workspace ws;
    const std::string output = ws.path("p.zeqexe");
    std::vector<std::string> argv = {TOOL, output, "--sdk", REAL_SDK.string()};
    if (std::string(tiles) != "1472") argv.insert(argv.end(), {"--tiles", tiles});
    auto run = run_program(argv, ws.env);
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, SUMMARY)) << run.out;
    EXPECT_EQ(m[1], output);
    EXPECT_EQ(m[2], tiles);
    EXPECT_GE(std::stoul(m[3], nullptr, 16), 0x4C018u);
    EXPECT_LT(std::stoul(m[4], nullptr, 16), 0x58000u);
    EXPECT_EQ(std::stoul(m[4], nullptr, 16) % 4, 0u);
    EXPECT_EQ(run.err, "");
    // The build directory is created and left empty.
    EXPECT_TRUE(std::filesystem::is_empty(ws.scratch.path() / "zeq-stack-trivial-package"));

    auto decoded = run_program({"/bin/sh", "-c",
                             std::string("'") + ZEQ_CAPNP_TOOL + "' decode '" + ZEQ_SOURCE_DIR +
                                 "/package/application.capnp' Application < '" + output + "'"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("target = \"zeq21\""), std::string::npos);
    EXPECT_NE(decoded.out.find("name = \"completion\""), std::string::npos);
    EXPECT_NE(decoded.out.find("name = \"run\""), std::string::npos);
  }
}

TEST(Build, SecondBuildUsesTheKernelCache) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  auto first = run_program({TOOL, ws.path("a.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n");
  auto env = ws.env;
  env["ZEQ_LOG"] = "debug";
  auto second = run_program({TOOL, ws.path("b.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n") << "no SDK program runs on a hit";
  EXPECT_NE(second.err.find("using cached kernel artifact"), std::string::npos) << second.err;
  EXPECT_EQ(read_text(ws.path("a.zeqexe")), read_text(ws.path("b.zeqexe")));
}

TEST(Build, ConcurrentBuildsShareOneCacheEntry) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  constexpr int BUILDS = 8;
  std::vector<zeq::test::ProgramRun> runs(BUILDS);
  std::vector<std::thread> threads;
  for (int i = 0; i < BUILDS; ++i)
    threads.emplace_back([&, i] {
      runs[i] = run_program({TOOL, ws.path("p" + std::to_string(i) + ".zeqexe"), "--sdk",
                          sdk.root.string(), "--tiles", "128"},
                         ws.env);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < BUILDS; ++i) ASSERT_EQ(runs[i].status, 0) << runs[i].err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n") << "the compiler runs exactly once";
  const std::string first = read_text(ws.path("p0.zeqexe"));
  EXPECT_FALSE(first.empty());
  for (int i = 1; i < BUILDS; ++i)
    EXPECT_EQ(read_text(ws.path("p" + std::to_string(i) + ".zeqexe")), first) << i;
}

TEST(Build, ErrorReports) {
  Workspace ws;
  const std::string no_complete = ws.path("no_complete.S");
  std::ofstream(no_complete) << "    .text\n    .globl zeq_stack_static_start\n"
                                "zeq_stack_static_start:\n    br m0\n";
  const std::string missing_dir_output = ws.path("missing/p.zeqexe");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{missing_dir_output, "--sdk", REAL_SDK.string(), "--tiles", "64"},
       "Error: create " + missing_dir_output + "\n\nCaused by:\n    No such file or directory\n"},
      {{ws.path("dir-output"), "--sdk", REAL_SDK.string(), "--tiles", "64"},
       "Error: create " + ws.path("dir-output") + "\n\nCaused by:\n    Is a directory\n"},
      {{ws.path("x.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64", "--runtime-source", no_complete},
       "Error: link error: missing retained symbol zeq_stack_static_complete\n"},
  };
  std::filesystem::create_directory(ws.path("dir-output"));
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program(argv, ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(ws.path("x.zeqexe")));
}

// The compiler shares the tool's standard error, so its file:line message comes
// first; a failed compile is never cached as a hit.
TEST(Build, RuntimeSourceWithSyntaxError) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  const std::string source = ws.path("broken.S");
  std::ofstream(source) << "    .text\n    .globl zeq_stack_static_start\nzeq_stack_static_start:\n"
                           "    frobnicate m1\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto run = run_program({TOOL, ws.path("p.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64",
                         "--runtime-source", source},
                        ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string report = "Error: compile " + source +
                               "\n\nCaused by:\n    tool failed: kvsc exited with exit status: 1\n";
    ASSERT_GE(run.err.size(), report.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - report.size()), report) << run.err;
    EXPECT_NE(run.err.find(source + ":4: "), std::string::npos) << run.err;
  }
  EXPECT_EQ(sdk.runs(), "kvsc\nkvsc\n");
  EXPECT_FALSE(std::filesystem::exists(ws.path("p.zeqexe")));
}

}  // namespace
}  // namespace zeq::driver
