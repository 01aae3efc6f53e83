// Kernel compilation against a fake SDK whose programs are real child
// processes: argument lists, cache hits and misses, failures with their exact
// texts, the cache layout, and concurrent builds of one entry.
#include "toolchain/toolchain.hpp"

#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/event.hpp"
#include "testing/event_capture.hpp"
#include "testing/fake_sdk.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"
#include "toolchain/entry_lock.hpp"

namespace zeq::toolchain {
namespace {

namespace fs = std::filesystem;
using linker::ElfErrorKind;
using test::EventCapture;
using test::FakeSdk;
using test::read_text;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;
using Runs = std::vector<std::vector<std::string>>;

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = FakeSdk::create(dir_.path() / "sdk");
    write_file(source(), "zeq_stack_static_start:\n  nop\n");
  }

  fs::path source() const { return dir_.path() / "runtime.S"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path output() const { return dir_.path() / "build" / "nested"; }
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk_.root); }

  linker::ElfResult<KernelArtifact> compile(const std::vector<std::string>& flags = {}) const {
    return toolchain().compile(source(), output(), "static_runtime", flags);
  }

  // The three runs of a fresh compilation of `artifact`, with these compiler arguments.
  Runs fill_runs(const KernelArtifact& artifact, std::vector<std::string> compiler) const {
    compiler.insert(compiler.begin(), "kvsc");
    return {compiler,
            {"kvs-objdump", "extract", "zeq21", artifact.gp.string()},
            {"kvs-objdump", "metadata", "zeq21", artifact.gp.string()}};
  }

  ScratchDir dir_;
  ScopedEnv root_{"ZEQ_KERNEL_CACHE", (dir_.path() / "cache").string()};
  FakeSdk sdk_;
};

TEST(FromSdk, JoinsProgramPaths) {
  const Toolchain tools = Toolchain::from_sdk("/opt/kvassel");
  EXPECT_EQ(tools.kvsc, fs::path("/opt/kvassel/bin/kvsc"));
  EXPECT_EQ(tools.kvs_objdump, fs::path("/opt/kvassel/bin/kvs-objdump"));
  EXPECT_EQ(tools.target, "zeq21");
  EXPECT_EQ(Toolchain::from_sdk("").kvsc, fs::path("bin/kvsc"));
}

TEST_F(CompileTest, ArgumentLists) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> middle;  // between "--target zeq21" and the source
  };
  const std::vector<Case> cases = {
      {{}, {"-O2"}},
      {{"-O0", "-g"}, {"-O0", "-g"}},
      {{"-Os"}, {"-Os"}},
      {{"-O"}, {"-O"}},
      {{"--O2"}, {"-O2", "--O2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    fs::remove(sdk_.log);
    auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact.has_value()) << artifact.error();
    std::vector<std::string> compiler = {"--target", "zeq21"};
    compiler.insert(compiler.end(), c.middle.begin(), c.middle.end());
    compiler.insert(compiler.end(), {source().string(), "-o", artifact->gp.string()});
    EXPECT_EQ(sdk_.runs(), fill_runs(*artifact, compiler));
  }
}

TEST_F(CompileTest, SourcePathPassedAsGiven) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  auto artifact = toolchain().compile("runtime.S", "out", "static_runtime", {});
  const bool output_made = fs::is_directory(dir_.path() / "out");
  fs::current_path(previous);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(sdk_.runs().at(0),
            (std::vector<std::string>{"kvsc", "--target", "zeq21", "-O2", "runtime.S", "-o", artifact->gp.string()}));
  EXPECT_TRUE(output_made);
}

TEST_F(CompileTest, FreshCompileProducesCheckedEntry) {
  EventCapture events;
  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(artifact->gp.parent_path().parent_path(), cache());
  EXPECT_EQ(read_text(artifact->object), read_text(sdk_.root / "object.o"));
  EXPECT_EQ(read_text(artifact->metadata), "{\"kernels\":[]}\n");
  EXPECT_EQ(read_text(artifact->gp), "gp-container\n");
  EXPECT_TRUE(fs::is_directory(output()));
  EXPECT_TRUE(fs::is_empty(output()));

  ASSERT_EQ(events.events.size(), 2u);
  const Event& compiling = events.events[0];
  EXPECT_EQ(compiling.level, Level::Info);
  EXPECT_EQ(compiling.target, "zeq_elf");
  EXPECT_EQ(compiling.message, "compiling kernel");
  EXPECT_EQ(events.field("compiling kernel", "source"), source().string());
  EXPECT_EQ(events.field("compiling kernel", "name"), "static_runtime");
  EXPECT_EQ(events.field("compiling kernel", "target"), "zeq21");
  const Event& created = events.events[1];
  EXPECT_EQ(created.level, Level::Info);
  EXPECT_EQ(created.target, "zeq_elf");
  EXPECT_EQ(created.message, "kernel artifact created");
  EXPECT_EQ(events.field("kernel artifact created", "object"), artifact->object.string());
  EXPECT_EQ(events.field("kernel artifact created", "metadata"), artifact->metadata.string());
}

// Each entry directory holds its three products and nothing else; the lock
// file lies beside it.
TEST_F(CompileTest, CacheLayout) {
  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  const std::string key = artifact->gp.parent_path().filename().string();
  std::set<std::string> root_names, entry_names;
  for (const auto& entry : fs::directory_iterator(cache())) root_names.insert(entry.path().filename().string());
  for (const auto& entry : fs::directory_iterator(cache() / key)) entry_names.insert(entry.path().filename().string());
  EXPECT_EQ(root_names, (std::set<std::string>{key, key + ".lock"}));
  EXPECT_EQ(entry_names, (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
  EXPECT_EQ(entry_lock_path(*artifact), cache() / (key + ".lock"));
}

TEST_F(CompileTest, SecondCompileIsCacheHit) {
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  const Runs runs = sdk_.runs();
  fs::remove_all(dir_.path() / "build");

  EventCapture events;
  auto second = toolchain().compile(source(), output(), "other_name", {});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->gp, first->gp);
  EXPECT_EQ(second->object, first->object);
  EXPECT_EQ(second->metadata, first->metadata);
  EXPECT_EQ(sdk_.runs(), runs) << "no SDK program may run on a hit";
  EXPECT_FALSE(fs::exists(dir_.path() / "build")) << "a hit creates no directory";
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].level, Level::Debug);
  EXPECT_EQ(events.events[0].target, "zeq_elf");
  EXPECT_EQ(events.events[0].message, "using cached kernel artifact");
  EXPECT_EQ(events.field("using cached kernel artifact", "source"), source().string());
  EXPECT_EQ(events.field("using cached kernel artifact", "name"), "other_name");
}

// Any missing product, or an object that fails inspection, makes the entry a
// miss; the rebuild runs all three steps and overwrites what was there.
TEST_F(CompileTest, IncompleteEntriesAreRebuilt) {
  struct Case {
    std::string name;
    std::function<void(const KernelArtifact&)> damage;
  };
  const std::vector<Case> cases = {
      {"kernel.json deleted", [](const KernelArtifact& a) { fs::remove(a.metadata); }},
      {"kernel.gp deleted", [](const KernelArtifact& a) { fs::remove(a.gp); }},
      {"kernel.o deleted", [](const KernelArtifact& a) { fs::remove(a.object); }},
      {"10-byte kernel.o", [](const KernelArtifact& a) { write_file(a.object, "0123456789"); }},
      {"foreign kernel.o",
       [this](const KernelArtifact& a) {
         std::string bytes = read_text(sdk_.root / "object.o");
         bytes[18] = 40;
         write_file(a.object, bytes);
       }},
      {"kernel.o is a directory",
       [](const KernelArtifact& a) {
         fs::remove(a.object);
         fs::create_directory(a.object);
       }},
  };
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  const Runs fill = sdk_.runs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(*first);
    fs::remove(sdk_.log);
    if (fs::is_directory(first->object)) {
      // A directory in place of the object cannot be truncated: the rebuild fails.
      auto result = compile();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), linker::io_error("Is a directory"));
      fs::remove(first->object);
      continue;
    }
    auto again = compile();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(sdk_.runs(), fill);
    EXPECT_EQ(read_text(again->object), read_text(sdk_.root / "object.o"));
  }
}

// The hit test does not read kernel.json: an entry whose metadata run failed
// after the object was extracted is reused later.
TEST_F(CompileTest, PartialMetadataStillHits) {
  sdk_.set_mode("metadata-fail");
  auto failed = compile();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), linker::tool_error("kvs-objdump metadata exited with exit status: 3"));
  sdk_.set_mode("");
  const Runs runs = sdk_.runs();
  auto again = compile();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(sdk_.runs(), runs);
  EXPECT_EQ(read_text(again->metadata), "{");
}

TEST_F(CompileTest, ToolFailures) {
  struct Case {
    std::string mode;
    linker::ElfError error;
    std::string display;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"kvsc-fail", linker::tool_error("kvsc exited with exit status: 1"),
       "tool failed: kvsc exited with exit status: 1", 1},
      {"kvsc-kill", linker::tool_error("kvsc exited with signal: 9 (SIGKILL)"),
       "tool failed: kvsc exited with signal: 9 (SIGKILL)", 1},
      {"extract-fail", linker::tool_error("kvs-objdump extract exited with exit status: 1"),
       "tool failed: kvs-objdump extract exited with exit status: 1", 2},
      {"extract-empty", linker::link_error("kernel object is not little-endian ELF32"),
       "link error: kernel object is not little-endian ELF32", 3},
      {"metadata-fail", linker::tool_error("kvs-objdump metadata exited with exit status: 3"),
       "tool failed: kvs-objdump metadata exited with exit status: 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(cache());
    fs::remove(sdk_.log);
    sdk_.set_mode(c.mode);
    EventCapture events;
    auto result = compile();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.error().display(), c.display);
    EXPECT_EQ(sdk_.runs().size(), c.runs) << "later steps must not run";
    EXPECT_EQ(events.find("kernel artifact created"), nullptr);
  }
}

TEST_F(CompileTest, MissingCompilerFailsBeforeAnyChild) {
  fs::remove(sdk_.root / "bin" / "kvsc");
  EventCapture events;
  auto result = compile();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), linker::io_error("No such file or directory"));
  EXPECT_EQ(result.error().display(), "I/O error: No such file or directory");
  EXPECT_FALSE(fs::exists(sdk_.log));
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(output()));
  EXPECT_TRUE(events.events.empty());
}

TEST_F(CompileTest, UncreatableDirectoriesAreIo) {
  write_file(dir_.path() / "plain-file", "");
  {
    // A file where the cache root should be.
    const ScopedEnv root("ZEQ_KERNEL_CACHE", (dir_.path() / "plain-file" / "cache").string());
    auto result = compile();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ElfErrorKind::Io);
    EXPECT_EQ(result.error().message, "Not a directory");
  }
  auto result = toolchain().compile(source(), dir_.path() / "plain-file" / "out", "static_runtime", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ElfErrorKind::Io);
  EXPECT_FALSE(fs::exists(sdk_.log));
}

// Several processes build the same entry at once on an empty cache: all of
// them succeed with a complete entry, and the compiler runs exactly once.
TEST_F(CompileTest, ConcurrentBuildsShareOneFill) {
  write_file(sdk_.root / "slow", "");
  constexpr int PROCESSES = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < PROCESSES; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto artifact = compile();
      const bool complete = artifact && artifact->inspect() && fs::is_regular_file(artifact->metadata) &&
                            read_text(artifact->metadata) == "{\"kernels\":[]}\n";
      ::_exit(complete ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const Runs runs = sdk_.runs();
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.at(0) == "kvsc"; }), 1);
  EXPECT_EQ(runs.size(), 3u);
}

// A build that dies in the middle of a fill frees the lock with its death; the
// next build finds the half-written entry, rejects it and fills it again.
TEST_F(CompileTest, DeadHolderLeavesRebuildableEntry) {
  auto artifact = toolchain().cached_artifact(source(), {});
  ASSERT_TRUE(artifact.has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lock_entry(*artifact);
    if (!lock) ::_exit(1);
    fs::create_directories(artifact->gp.parent_path());
    write_file(artifact->gp, "gp");
    write_file(artifact->metadata, "");
    write_file(artifact->object, read_text(sdk_.root / "object.o").substr(0, 30));
    ::raise(SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto rebuilt = compile();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(sdk_.runs(), fill_runs(*rebuilt, {"--target", "zeq21", "-O2", source().string(), "-o",
                                              rebuilt->gp.string()}));
  EXPECT_EQ(read_text(rebuilt->object), read_text(sdk_.root / "object.o"));
}

// True once `pid` waits for a flock lock, as /proc/locks shows blocked waiters.
bool waits_for_lock(pid_t pid) {
  std::istringstream lines(read_text("/proc/locks"));
  for (std::string line; std::getline(lines, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(" " + std::to_string(pid) + " ") != std::string::npos)
      return true;
  return false;
}

// A build that finds another build filling its entry waits for the fill and
// then reuses it, instead of judging the half-written entry itself.
TEST_F(CompileTest, HitTestWaitsForFill) {
  auto artifact = toolchain().cached_artifact(source(), {});
  ASSERT_TRUE(artifact.has_value());
  auto lock = lock_entry(*artifact);
  ASSERT_TRUE(lock.has_value());
  fs::create_directories(artifact->gp.parent_path());
  write_file(artifact->gp, "gp");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lock->file.reset();  // the child's copy of the descriptor shares the lock; drop it
    ::_exit(compile().has_value() ? 0 : 1);
  }
  // Finish the fill only once the child is blocked on the lock (or, failing
  // that, after a while: the test then merely proves less).
  for (int attempt = 0; attempt < 2000 && !waits_for_lock(pid); ++attempt) ::usleep(1000);
  write_file(artifact->object, read_text(sdk_.root / "object.o"));
  write_file(artifact->metadata, "{}");
  lock->file.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(sdk_.log)) << "the waiting build must reuse the finished entry";
}

// The entry lock excludes every other holder until it is released.
TEST_F(CompileTest, EntryLockIsExclusive) {
  auto artifact = toolchain().cached_artifact(source(), {});
  ASSERT_TRUE(artifact.has_value());
  auto lock = lock_entry(*artifact);
  ASSERT_TRUE(lock.has_value());
  const int probe = ::open(entry_lock_path(*artifact).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock must be exclusive";
  lock->file.reset();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "releasing must free the lock";
  ::close(probe);
}

}  // namespace
}  // namespace zeq::toolchain
