// Kernel compilation against a fake SDK whose programs are real child
// processes: argument lists, cache hits and misses, failures with their exact
// texts, the cache layout, and concurrent builds of one entry.
#include "toolchain/toolchain.hpp"

#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/event.hpp"
#include "testing/event_capture.hpp"
#include "testing/fake_sdk.hpp"
#include "testing/files.hpp"
#include "testing/kernel_cache.hpp"
#include "testing/mount.hpp"
#include "testing/pattern.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"
#include "toolchain/cache.hpp"
#include "toolchain/inspect.hpp"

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

// The entry of a compile; the object that comes with it is checked by
// CompileTest.HandsBackTheObjectItInspected.
linker::ElfResult<KernelArtifact> artifact_of(linker::ElfResult<CompiledKernel> compiled) {
  if (!compiled) return std::unexpected(compiled.error());
  return compiled->artifact;
}

// The record describe_products makes of an entry's products as they are on
// disk, made from `source`.
linker::ElfResult<EntryRecord> describe(const KernelArtifact& products, const fs::path& source) {
  return describe_products(test::entry_of(products), source, products, test::read_bytes(products.object));
}

// The key of the entry whose products these are.
std::string key(const KernelArtifact& products) { return test::entry_of(products).key; }

// The hit test of the entry whose products these are.
bool matches(const KernelArtifact& products) { return check_entry(test::entry_of(products)).has_value(); }

// The object with one byte changed such that it still passes inspection: damage
// that only the entry's record can tell.
std::string parseable_corruption(std::string bytes) {
  for (std::size_t i = 20; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    if (inspect_object(std::span(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size())))
      return changed;
  }
  ADD_FAILURE() << "no single-byte change keeps the object parseable";
  return bytes;
}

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
    return artifact_of(toolchain().compile(source(), output(), "static_runtime", flags));
  }

  // The three runs of a fresh compilation of `artifact`, with these compiler
  // arguments; the products are made in a staging directory (staged()).
  Runs fill_runs(const KernelArtifact& artifact, std::vector<std::string> compiler) const {
    compiler.insert(compiler.begin(), "kvsc");
    return {compiler,
            {"kvs-objdump", "extract", "zeq21", staged(artifact.gp).string()},
            {"kvs-objdump", "metadata", "zeq21", staged(artifact.gp).string()}};
  }

  // The compiler's arguments for the default flags and this source.
  Runs default_fill_runs(const KernelArtifact& artifact, const std::string& source_path) const {
    return fill_runs(artifact, {"--target", "zeq21", "-O2", source_path, "-o", staged(artifact.gp).string()});
  }

  // A product's path in the staging directory of its entry, with the random
  // part of the directory's name written as <staging> (as runs() shows it).
  static fs::path staged(const fs::path& product) {
    return product.parent_path().parent_path() / "<staging>" / product.filename();
  }

  // The SDK runs so far, staging directory names written as <staging>.
  Runs runs() const {
    static const test::Pattern STAGING("(^|/)\\.[0-9a-f]{64}\\.[A-Za-z0-9]{6}/");
    Runs result = sdk_.runs();
    for (auto& run : result)
      for (auto& argument : run) argument = STAGING.replace_all(argument, "$1<staging>/");
    return result;
  }

  // Names directly inside the cache root.
  std::set<std::string> root_names() const {
    std::set<std::string> names;
    if (!fs::exists(cache())) return names;
    for (const auto& entry : fs::directory_iterator(cache())) names.insert(entry.path().filename().string());
    return names;
  }

  // After a failed fill: the root holds only the entry's lock, and a compile
  // with a working SDK then fills the entry afresh. Returns that artifact.
  std::optional<KernelArtifact> expect_failure_left_nothing_then_fill() {
    auto artifact = test::cached_artifact(toolchain(), source(), {});
    EXPECT_TRUE(artifact.has_value());
    if (!artifact) return std::nullopt;
    const std::string key = artifact->gp.parent_path().filename().string();
    EXPECT_EQ(root_names(), std::set<std::string>{key + ".lock"});
    sdk_.set_mode("");
    fs::remove(sdk_.log);
    auto again = compile();
    EXPECT_TRUE(again.has_value()) << again.error();
    if (!again) return std::nullopt;
    EXPECT_EQ(runs(), default_fill_runs(*again, source().string()));
    return std::move(*again);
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
      {{}, {"-O2"}}, {{"-O0", "-g"}, {"-O0", "-g"}}, {{"-Os"}, {"-Os"}}, {{"-O"}, {"-O"}}, {{"--O2"}, {"-O2", "--O2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    fs::remove(sdk_.log);
    auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact.has_value()) << artifact.error();
    std::vector<std::string> compiler = {"--target", "zeq21"};
    compiler.insert(compiler.end(), c.middle.begin(), c.middle.end());
    compiler.insert(compiler.end(), {source().string(), "-o", staged(artifact->gp).string()});
    EXPECT_EQ(runs(), fill_runs(*artifact, compiler));
  }
}

TEST_F(CompileTest, SourcePathPassedAsGiven) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  auto artifact = artifact_of(toolchain().compile("runtime.S", "out", "static_runtime", {}));
  const bool output_made = fs::is_directory(dir_.path() / "out");
  fs::current_path(previous);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(runs().at(0), (std::vector<std::string>{"kvsc", "--target", "zeq21", "-O2", "runtime.S", "-o",
                                                    staged(artifact->gp).string()}));
  EXPECT_TRUE(output_made);
}

// A path that begins with "-" reaches the SDK programs as "./" and the path,
// the same file, so that no program parses it as an option: "-o" as the
// source would otherwise make the compiler write over it.
TEST_F(CompileTest, SourceNamedLikeAnOption) {
  write_file(dir_.path() / "-o", read_text(source()));
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  auto artifact = artifact_of(toolchain().compile("-o", "out", "static_runtime", {}));
  fs::current_path(previous);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(runs().at(0), (std::vector<std::string>{"kvsc", "--target", "zeq21", "-O2", "./-o", "-o",
                                                    staged(artifact->gp).string()}));
  EXPECT_EQ(read_text(dir_.path() / "-o"), read_text(source()));
}

// A source stamped no earlier than the moment it was read (here: modified in
// the future; on a file system with one-second stamps, any source saved in
// the same second) could change and be put back unseen during the compile.
// It is compiled and handed back, but leaves no entry, and says so.
TEST_F(CompileTest, SourceTooNewToCacheLeavesNoEntry) {
  const timespec times[2] = {{0, UTIME_OMIT}, {4'102'444'800, 0}};  // modified in 2100
  ASSERT_EQ(::utimensat(AT_FDCWD, source().c_str(), times, 0), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(sdk_.log);
    EventCapture events;
    auto compiled = toolchain().compile(source(), output(), "static_runtime", {});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(std::string(compiled->object.bytes.begin(), compiled->object.bytes.end()),
              read_text(sdk_.root / "object.o"));
    EXPECT_EQ(runs().size(), 3u) << "every compile of a too new source runs the SDK";
    ASSERT_NE(events.find("kernel source too new to cache"), nullptr);
    EXPECT_EQ(events.field("kernel source too new to cache", "source"), source().string());
    EXPECT_EQ(events.field("kernel source too new to cache", "name"), "static_runtime");
    EXPECT_EQ(events.find("kernel artifact created"), nullptr);
    const std::string key = compiled->artifact.gp.parent_path().filename().string();
    EXPECT_EQ(root_names(), std::set<std::string>{key + ".lock"});
  }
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

// The object comes back with the entry, as read and parsed for inspection,
// on a fill and on a hit alike.
TEST_F(CompileTest, HandsBackTheObjectItInspected) {
  for (const char* pass : {"fill", "hit"}) {
    SCOPED_TRACE(pass);
    auto compiled = toolchain().compile(source(), output(), "static_runtime", {});
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(compiled->object.bytes, test::read_bytes(compiled->artifact.object));
    const CompiledKernel moved = std::move(*compiled);
    EXPECT_EQ(moved.object.parsed.file.data(), moved.object.bytes.data());
    EXPECT_EQ(moved.object.parsed.file.size(), moved.object.bytes.size());
    EXPECT_EQ(linker::section_name(moved.object.parsed, linker::section_names(moved.object.parsed), 1), ".text");
  }
  EXPECT_EQ(runs().size(), 3u) << "the second compile is a hit";
}

// Each entry directory holds its three products and nothing else; the lock
// file and the record lie beside it, and no staging directory stays behind.
TEST_F(CompileTest, CacheLayout) {
  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  const std::string key = artifact->gp.parent_path().filename().string();
  std::set<std::string> entry_names;
  for (const auto& entry : fs::directory_iterator(cache() / key)) entry_names.insert(entry.path().filename().string());
  EXPECT_EQ(root_names(), (std::set<std::string>{key, key + ".lock", key + ".record"}));
  EXPECT_EQ(entry_names, (std::set<std::string>{"kernel.gp", "kernel.o", "kernel.json"}));
  EXPECT_EQ(entry_lock_path(test::entry_of(*artifact)), cache() / (key + ".lock"));
  EXPECT_EQ(entry_record_path(test::entry_of(*artifact)), cache() / (key + ".record"));

  // The record holds the size and SHA-256 of each product.
  auto record = parse_record(read_text(entry_record_path(test::entry_of(*artifact))));
  ASSERT_TRUE(record.has_value()) << read_text(entry_record_path(test::entry_of(*artifact)));
  auto described = describe(*artifact, source());
  ASSERT_TRUE(described.has_value()) << described.error();
  EXPECT_EQ(*record, *described);
  EXPECT_EQ(record->gp.size, read_text(artifact->gp).size());
  EXPECT_EQ(record->object.size, read_text(artifact->object).size());
  EXPECT_EQ(record->metadata.size, read_text(artifact->metadata).size());
}

TEST_F(CompileTest, SecondCompileIsCacheHit) {
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  const Runs runs = sdk_.runs();
  fs::remove_all(dir_.path() / "build");
  fs::remove(entry_lock_path(test::entry_of(*first)));

  EventCapture events;
  auto second = artifact_of(toolchain().compile(source(), output(), "other_name", {}));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->gp, first->gp);
  EXPECT_EQ(second->object, first->object);
  EXPECT_EQ(second->metadata, first->metadata);
  EXPECT_EQ(sdk_.runs(), runs) << "no SDK program may run on a hit";
  EXPECT_FALSE(fs::exists(dir_.path() / "build")) << "a hit creates no directory";
  EXPECT_FALSE(fs::exists(entry_lock_path(test::entry_of(*first)))) << "a hit takes no lock";
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].level, Level::Debug);
  EXPECT_EQ(events.events[0].target, "zeq_elf");
  EXPECT_EQ(events.events[0].message, "using cached kernel artifact");
  EXPECT_EQ(events.field("using cached kernel artifact", "source"), source().string());
  EXPECT_EQ(events.field("using cached kernel artifact", "name"), "other_name");
}

// Any product that does not match the entry's record, a missing, damaged,
// old or foreign record, an object that fails inspection, or a directory
// where a file belongs (or a file where the entry directory belongs) makes
// the entry a miss; the rebuild runs all three steps and replaces what was
// there, and the next compile is a hit.
TEST_F(CompileTest, DamagedEntriesAreRebuilt) {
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
      {"kernel.o with one byte changed that still passes inspection",
       [](const KernelArtifact& a) { write_file(a.object, parseable_corruption(read_text(a.object))); }},
      {"kernel.o padded to 1 GiB", [](const KernelArtifact& a) { fs::resize_file(a.object, std::uintmax_t{1} << 30); }},
      {"kernel.json changed, same size", [](const KernelArtifact& a) { write_file(a.metadata, "{\"kernelz\":[]}\n"); }},
      {"kernel.gp truncated", [](const KernelArtifact& a) { write_file(a.gp, "gp"); }},
      {"kernel.o a symbolic link to a changed copy",
       [this](const KernelArtifact& a) {
         write_file(dir_.path() / "copy.o", read_text(a.object) + "x");
         fs::remove(a.object);
         fs::create_symlink(dir_.path() / "copy.o", a.object);
       }},
      {"no record (an entry from before records)",
       [](const KernelArtifact& a) { fs::remove(entry_record_path(test::entry_of(a))); }},
      {"record damaged",
       [](const KernelArtifact& a) {
         std::string text = read_text(entry_record_path(test::entry_of(a)));
         text[text.size() - 2] = text[text.size() - 2] == '0' ? '1' : '0';
         write_file(entry_record_path(test::entry_of(a)), text);
       }},
      {"record empty", [](const KernelArtifact& a) { write_file(entry_record_path(test::entry_of(a)), ""); }},
      {"kernel.o is a directory",
       [](const KernelArtifact& a) {
         fs::remove(a.object);
         fs::create_directory(a.object);
         write_file(a.object / "inside", "x");
       }},
      {"kernel.gp is a directory",
       [](const KernelArtifact& a) {
         fs::remove(a.gp);
         fs::create_directory(a.gp);
       }},
      {"the record is a directory",
       [](const KernelArtifact& a) {
         fs::remove(entry_record_path(test::entry_of(a)));
         fs::create_directories(entry_record_path(test::entry_of(a)) / "inside");
       }},
      {"the entry directory is a file",
       [](const KernelArtifact& a) {
         fs::remove_all(a.gp.parent_path());
         write_file(a.gp.parent_path(), "not a directory");
       }},
      {"a record of the version before",
       [](const KernelArtifact& a) {
         const fs::path path = entry_record_path(test::entry_of(a));
         std::string text = read_text(path);
         text.replace(text.find("-v2"), 3, "-v1");
         write_file(path, text);
       }},
      {"a record made for another key",
       [](const KernelArtifact& a) {
         const fs::path path = entry_record_path(test::entry_of(a));
         auto record = parse_record(read_text(path));
         ASSERT_TRUE(record.has_value());
         record->key = std::string(64, 'e');
         write_file(path, format_record(*record));
       }},
      {"kernel.o a sparse 6 GiB file, which the record claims",
       [](const KernelArtifact& a) {
         const fs::path path = entry_record_path(test::entry_of(a));
         auto record = parse_record(read_text(path));
         ASSERT_TRUE(record.has_value());
         record->object.size = std::uint64_t{6} << 30;
         write_file(path, format_record(*record));
         fs::resize_file(a.object, record->object.size);
       }},
  };
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  const Runs fill = runs();
  const std::string object = read_text(sdk_.root / "object.o");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(*first);
    EXPECT_FALSE(matches(*first));
    fs::remove(sdk_.log);
    const auto start = std::chrono::steady_clock::now();
    auto again = compile();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the hit test read a huge file";
    EXPECT_EQ(runs(), fill);
    EXPECT_EQ(read_text(again->object), object);
    EXPECT_FALSE(fs::is_symlink(again->object));
    EXPECT_TRUE(matches(*again));
    EXPECT_EQ(root_names(), (std::set<std::string>{key(*again), key(*again) + ".lock", key(*again) + ".record"}));
    // Rebuilt once: the next compile is a hit.
    fs::remove(sdk_.log);
    ASSERT_TRUE(compile().has_value());
    EXPECT_TRUE(runs().empty());
  }
}

// A fill that fails at any step leaves no entry, no record and no staging
// directory behind (only the lock file), so the next compile runs every step
// again instead of trusting what a failed run wrote.
TEST_F(CompileTest, FailedFillsLeaveNoEntry) {
  for (const char* mode : {"kvsc-fail", "kvsc-kill", "extract-fail", "extract-empty", "metadata-fail"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(cache());
    fs::remove(sdk_.log);
    sdk_.set_mode(mode);
    ASSERT_FALSE(compile().has_value());
    const auto again = expect_failure_left_nothing_then_fill();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(read_text(again->metadata), "{\"kernels\":[]}\n");
  }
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
    EXPECT_EQ(result.error(), linker::io_error("Not a directory"));
    EXPECT_EQ(result.error().display(), "I/O error: Not a directory");
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{"Not a directory"});
  }
  {
    // The cache root itself is a file.
    const ScopedEnv root("ZEQ_KERNEL_CACHE", (dir_.path() / "plain-file").string());
    auto result = compile();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), linker::io_error("Not a directory"));
  }
  auto result = artifact_of(toolchain().compile(source(), dir_.path() / "plain-file" / "out", "static_runtime", {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), linker::io_error("Not a directory"));
  EXPECT_FALSE(fs::exists(sdk_.log));
}

// The output directory only has to exist; nothing is written into it. A file
// in its place, another user's in a shared temporary directory, does not stop
// the compile and is left as it was.
TEST_F(CompileTest, OutputDirectoryTakenByAFileIsLeftAlone) {
  fs::create_directories(output().parent_path());
  write_file(output(), "someone else's\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(output().c_str(), 65534, 65534), 0);
  }
  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(runs(), default_fill_runs(*artifact, source().string()));
  EXPECT_EQ(read_text(output()), "someone else's\n");
  struct stat status {};
  ASSERT_EQ(::lstat(output().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  if (::geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 65534u);
  }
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
      const bool complete = artifact && read_kernel_object(artifact->object) &&
                            fs::is_regular_file(artifact->metadata) &&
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
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lock_entry(test::entry_of(*artifact));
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
  EXPECT_EQ(runs(), default_fill_runs(*rebuilt, source().string()));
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
// then reuses it, instead of filling the entry a second time.
TEST_F(CompileTest, HitTestWaitsForFill) {
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  auto lock = lock_entry(test::entry_of(*artifact));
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
  auto record = describe(*artifact, source());
  ASSERT_TRUE(record.has_value()) << record.error();
  write_file(entry_record_path(test::entry_of(*artifact)), format_record(*record));
  lock->file.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(sdk_.log)) << "the waiting build must reuse the finished entry";
}

// The entry lock excludes every other holder until it is released.
TEST_F(CompileTest, EntryLockIsExclusive) {
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  auto lock = lock_entry(test::entry_of(*artifact));
  ASSERT_TRUE(lock.has_value());
  const int probe = ::open(entry_lock_path(test::entry_of(*artifact)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock must be exclusive";
  lock->file.reset();
  EXPECT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0) << "releasing must free the lock";
  ::close(probe);
}

// A source that can be read only once (a pipe, as a process substitution
// gives) is compiled from the bytes its key was computed from: the compiler
// reads a copy in the staging directory, and the entry is the one a regular
// file with the same text would use.
TEST_F(CompileTest, StreamSourceIsCompiledFromItsSnapshot) {
  const std::string text = "zeq_stack_static_start:\n  nop # from a pipe\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by the programs, as a shell's process substitution is
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const fs::path stream = "/dev/fd/" + std::to_string(fds[0]);
  auto artifact = artifact_of(toolchain().compile(stream, output(), "static_runtime", {}));
  ::close(fds[0]);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  const fs::path copy = cache() / "<staging>" / "source" / std::to_string(fds[0]);
  EXPECT_EQ(runs(), default_fill_runs(*artifact, copy.string()));
  EXPECT_EQ(read_text(sdk_.root / "compiled-source"), text);

  write_file(source(), text);
  auto regular = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(regular.has_value());
  EXPECT_EQ(regular->gp, artifact->gp);
  fs::remove(sdk_.log);
  ASSERT_TRUE(compile().has_value());
  EXPECT_TRUE(runs().empty()) << "the regular file with the same text is a hit";
}

// What is read from a source that is not a regular file is bounded.
TEST_F(CompileTest, StreamSourceIsBounded) {
  auto result = toolchain().compile("/dev/zero", output(), "static_runtime", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), linker::io_error("source /dev/zero holds more than 16777216 bytes"));
  EXPECT_FALSE(fs::exists(sdk_.log));
  EXPECT_FALSE(fs::exists(cache()));
}

// A source edited while the compiler runs fails the compile and leaves no
// entry under the key of the text that was read first; that text then
// compiles afresh.
TEST_F(CompileTest, SourceEditedDuringCompileLeavesNoEntry) {
  const std::string original = read_text(source());
  sdk_.set_mode("edit-source");
  auto result = compile();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), linker::io_error("source " + source().string() + " changed while it was compiled"));
  EXPECT_EQ(result.error().display(), "I/O error: source " + source().string() + " changed while it was compiled");
  EXPECT_EQ(read_text(source()), original + "# edited\n");

  write_file(source(), original);
  ASSERT_TRUE(expect_failure_left_nothing_then_fill().has_value());
  EXPECT_EQ(read_text(sdk_.root / "compiled-source"), original);
}

// A compiler wrapper that edits the source and puts it back with cp -p
// leaves the inode, size, bytes and modification time as they were; the
// compile still fails, and nothing is filed under the original text's key.
TEST_F(CompileTest, SourceEditedAndRestoredDuringCompileLeavesNoEntry) {
  const std::string original = read_text(source());
  sdk_.set_mode("edit-restore");
  auto result = compile();
  EXPECT_EQ(read_text(sdk_.root / "compiled-source"), original + "# edited\n") << "the SDK did not edit the source";
  EXPECT_EQ(read_text(source()), original) << "the SDK did not restore the source";
  ASSERT_FALSE(result.has_value()) << "an entry was filed from edited bytes";
  EXPECT_EQ(result.error(), linker::io_error("source " + source().string() + " changed while it was compiled"));

  ASSERT_TRUE(expect_failure_left_nothing_then_fill().has_value());
  EXPECT_EQ(read_text(sdk_.root / "compiled-source"), original);
}

// A complete cache that cannot be written (a read-only mount, or permission
// bits where they bind) serves its hits; only a miss needs to write, and fails
// with the system's message.
TEST_F(CompileTest, ReadOnlyCacheServesHits) {
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  fs::remove(entry_lock_path(test::entry_of(*first)));
  fs::remove(sdk_.log);
  // A hit marks its entry used, unless the cache cannot be written.
  const fs::path record = entry_record_path(test::entry_of(*first));
  const timespec old_mark[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), old_mark, 0), 0);

  std::optional<test::ScopedMount> mount;
  const auto make_writable = [&](bool writable) {
    for (const auto& entry : fs::recursive_directory_iterator(cache()))
      fs::permissions(entry.path(), fs::perms::owner_write,
                      writable ? fs::perm_options::add : fs::perm_options::remove);
    fs::permissions(cache(), fs::perms::owner_write, writable ? fs::perm_options::add : fs::perm_options::remove);
  };
  if (::geteuid() == 0) {
    // Permission bits do not stop root: make the cache a read-only mount.
    auto mounted = test::ScopedMount::read_only(cache());
    if (!mounted) GTEST_SKIP() << "cannot make the cache read-only as root: " << mounted.error();
    mount.emplace(std::move(*mounted));
  } else {
    make_writable(false);
  }

  auto hit = compile();
  auto miss = compile({"-O0"});
  if (mount)
    mount.reset();
  else
    make_writable(true);
  ASSERT_TRUE(hit.has_value()) << hit.error();
  EXPECT_EQ(hit->object, first->object);
  EXPECT_TRUE(runs().empty());
  // On a read-only mount the mark is skipped (the owner of a file whose
  // permission bits forbid writing may still set its times).
  struct stat marked {};
  ASSERT_EQ(::stat(record.c_str(), &marked), 0);
  if (mount) {
    EXPECT_EQ(marked.st_mtim.tv_sec, 1000);
  }
  EXPECT_FALSE(fs::exists(entry_lock_path(test::entry_of(*first))));
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error().kind, ElfErrorKind::Io);
  // The message names the file it could not make: the new entry's lock.
  auto key = test::cached_artifact(toolchain(), source(), {"-O0"});
  ASSERT_TRUE(key.has_value());
  const std::string lock = "open lock file " + entry_lock_path(test::entry_of(*key)).string() + ": ";
  EXPECT_TRUE(miss.error().message == lock + "Read-only file system" ||
              miss.error().message == lock + "Permission denied")
      << miss.error();
}

// With no cache variable set, the root lies in the system temporary directory,
// which every user can write: it is created private to the user.
class SharedRootTest : public CompileTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tmp");
    CompileTest::SetUp();
  }

  fs::path shared_root() const { return dir_.path() / "tmp" / "zeq-stack-kernels"; }

  ScopedEnv cache_{"ZEQ_KERNEL_CACHE", std::nullopt};
  ScopedEnv xdg_{"XDG_CACHE_HOME", std::nullopt};
  ScopedEnv home_{"HOME", std::nullopt};
  ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
};

TEST_F(SharedRootTest, CreatedPrivate) {
  const mode_t previous = ::umask(022);
  auto artifact = compile();
  ::umask(previous);
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  EXPECT_EQ(artifact->gp.parent_path().parent_path(), shared_root());
  struct stat status {};
  ASSERT_EQ(::lstat(shared_root().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

// A root that someone else could have made or could write is refused before
// anything in it is trusted, even when it holds a complete entry for the key.
TEST_F(SharedRootTest, HostileRootsAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"writable by all", [&] { fs::permissions(shared_root(), fs::perms::all); }, "is writable by other users"},
      {"writable by the group", [&] { fs::permissions(shared_root(), fs::perms::owner_all | fs::perms::group_all); },
       "is writable by other users"},
      {"a symbolic link",
       [&] {
         fs::rename(shared_root(), elsewhere);
         fs::create_directory_symlink(elsewhere, shared_root());
       },
       "is a symbolic link"},
      {"a file",
       [&] {
         fs::remove_all(shared_root());
         write_file(shared_root(), "");
       },
       "is not a directory"},
      {"owned by another user",
       [&] {
         if (::geteuid() != 0) return;  // only root can give a directory away
         ASSERT_EQ(::chown(shared_root().c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reason == "belongs to another user" && ::geteuid() != 0) continue;
    fs::remove_all(dir_.path() / "tmp");
    fs::remove_all(elsewhere);
    fs::create_directories(dir_.path() / "tmp");
    ASSERT_TRUE(compile().has_value());  // a complete entry, made while the root was sound
    c.plant();
    fs::remove(sdk_.log);
    auto result = compile();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), linker::io_error("kernel cache root " + shared_root().string() + " " + c.reason));
    EXPECT_FALSE(fs::exists(sdk_.log));
  }
}

// A symbolic link planted among an entry's products is replaced, never
// written through.
TEST_F(CompileTest, PlantedSymbolicLinkIsReplaced) {
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  write_file(dir_.path() / "victim", "precious");
  fs::create_directories(artifact->gp.parent_path());
  for (const auto& product : {artifact->gp, artifact->object, artifact->metadata})
    fs::create_symlink(dir_.path() / "victim", product);
  auto filled = compile();
  ASSERT_TRUE(filled.has_value()) << filled.error();
  EXPECT_EQ(read_text(dir_.path() / "victim"), "precious");
  for (const auto& product : {filled->gp, filled->object, filled->metadata}) EXPECT_FALSE(fs::is_symlink(product));
  EXPECT_EQ(read_text(filled->metadata), "{\"kernels\":[]}\n");
}

// A build killed while its compiler runs leaves that compiler running. It
// writes into the dead build's own staging directory, never into the entry
// that the next build publishes.
TEST_F(CompileTest, OrphanedCompilerCannotTouchThePublishedEntry) {
  write_file(sdk_.root / "slow", "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(compile().has_value() ? 0 : 1);
  for (int attempt = 0; attempt < 5000 && runs().empty(); ++attempt) ::usleep(1000);
  ::usleep(50000);  // into the compiler's sleep
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status));
  fs::remove(sdk_.root / "slow");

  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  write_file(sdk_.root / "gp-text", "stale\n");  // what the orphan writes when it wakes
  ::usleep(600000);
  EXPECT_EQ(read_text(artifact->gp), "gp-container\n");
  EXPECT_TRUE(matches(*artifact));
  const std::string key = artifact->gp.parent_path().filename().string();
  EXPECT_EQ(root_names(), (std::set<std::string>{key, key + ".lock", key + ".record"}));
}

// Two entries whose directories and records were swapped: each record names
// the key it was made for, so neither is served for the other's source; the
// build refills its own entry.
TEST_F(CompileTest, SwappedEntriesAreRefilled) {
  const fs::path other = dir_.path() / "other.S";
  write_file(other, "zeq_stack_static_start:\n  nop\n  nop\n");
  auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = artifact_of(toolchain().compile(other, output(), "static_runtime", {}));
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto swap = [](const fs::path& a, const fs::path& b) {
    const fs::path aside = a.string() + ".aside";
    fs::rename(a, aside);
    fs::rename(b, a);
    fs::rename(aside, b);
  };
  swap(first->gp.parent_path(), second->gp.parent_path());
  swap(entry_record_path(test::entry_of(*first)), entry_record_path(test::entry_of(*second)));
  const auto problem = check_entry(test::entry_of(*first));
  ASSERT_FALSE(problem.has_value());
  EXPECT_EQ(problem.error().fault, EntryFault::OtherKey);
  EXPECT_EQ(problem.error().message, "the record was made for the key " + key(*second));

  fs::remove(sdk_.log);
  auto again = compile();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(runs(), default_fill_runs(*again, source().string())) << "the swapped entry was served";
  auto record = read_record(test::entry_of(*again));
  ASSERT_TRUE(record.has_value()) << record.error().message;
  EXPECT_EQ(record->key, key(*again));
  EXPECT_EQ(record->source, source().string());
}

// An SDK product past its bound stops the build with the reader's message,
// which names the product and the bound, having read at most the bound; the
// product is neither kept nor read whole.
TEST_F(CompileTest, HugeProductsStopTheFill) {
  struct Case {
    std::string mode;
    std::string what;
    std::string product;
    std::uint64_t bound;
  };
  const std::vector<Case> cases = {
      {"gp-huge", "compiler output", "kernel.gp", std::uint64_t{256} << 20},
      {"extract-huge", "kernel object", "kernel.o", KERNEL_OBJECT_LIMIT.bytes},
      {"metadata-huge", "kernel metadata", "kernel.json", std::uint64_t{64} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(cache());
    sdk_.set_mode(c.mode);
    auto result = compile();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ElfErrorKind::Io);
    static const test::Pattern STAGED("\\.[0-9a-f]{64}\\.[A-Za-z0-9]{6}/");
    EXPECT_EQ(STAGED.replace_all(result.error().message, "<staging>/"),
              c.what + " " + (cache() / "<staging>" / c.product).string() + " holds more than " +
                  std::to_string(c.bound) + " bytes");
    ASSERT_TRUE(expect_failure_left_nothing_then_fill().has_value());
  }
}

// A fill removes the staging directories that no running build owns: those
// of its own key, whose lock it holds, and those of other keys whose lock is
// free; a staging directory whose key's lock is held stays.
TEST_F(CompileTest, FillRemovesAbandonedStaging) {
  auto entry = test::cached_entry(toolchain(), source(), {});
  ASSERT_TRUE(entry.has_value());
  const CacheEntry busy{cache(), std::string(64, 'b')};
  const CacheEntry free{cache(), std::string(64, 'f')};
  const std::vector<fs::path> abandoned = {cache() / ("." + entry->key + ".abc123"),
                                           cache() / ("." + free.key + ".def456")};
  const fs::path owned = cache() / ("." + busy.key + ".ghi789");
  for (const auto& path : abandoned) fs::create_directories(path / "source");
  fs::create_directories(owned);
  write_file(owned / "kernel.gp", "being written");
  auto held = lock_entry(busy);
  ASSERT_TRUE(held.has_value()) << held.error();

  auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error();
  for (const auto& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(read_text(owned / "kernel.gp"), "being written");
}

}  // namespace
}  // namespace zeq::toolchain
