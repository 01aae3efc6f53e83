// zeq-cache's commands on caches of a few entries filled by real compiles
// against the fake SDK: what each prints, and what trim and clear remove and
// leave (an entry a build is filling, a staging directory a build owns).
#include "zeq-cache/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/printable.hpp"
#include "testing/fake_sdk.hpp"
#include "testing/files.hpp"
#include "testing/json.hpp"
#include "testing/kernel_cache.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::cache {
namespace {

namespace fs = std::filesystem;
using toolchain::CacheEntry;

// The fixed second from which the tests count last uses, 2027-01-15T08:00:00Z. Uses are stamped
// onto the files and trim is given its `now`, so no expected age depends on the clock.
constexpr std::int64_t T0 = 1'800'000'000;

// Each test has its own scratch directory holding the fake SDK and the cache. The environment
// variable names the same directory that root() hands to the commands, so what fill() compiles is
// what the commands see.
class CacheCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk_ = test::FakeSdk::create(dir_.path() / "sdk"); }

  fs::path cache() const { return dir_.path() / "cache"; }
  toolchain::CacheRoot root() const { return toolchain::CacheRoot{cache()}; }

  // Fills the entry of a source named `name` holding `text`, last used at `used`.
  CacheEntry fill(const std::string& name, const std::string& text, std::int64_t used) {
    const fs::path source = dir_.path() / name;
    test::write_file(source, text);
    const auto tools = toolchain::Toolchain::from_sdk(sdk_.root);
    auto compiled = tools.compile(source, dir_.path() / "out", "static_runtime", {});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed compile therefore goes on, and the next line falls back to an empty artifact instead
    // of reading a missing one.
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    const CacheEntry entry = test::entry_of(compiled ? compiled->artifact : toolchain::KernelArtifact{});
    // Stamped last: the compile writes the record and so leaves the present time on it.
    set_last_use(entry, used);
    return entry;
  }

  // The last use of an entry is the time on its record file. An ASSERT that fails here ends only
  // this helper, not the test that called it.
  static void set_last_use(const CacheEntry& entry, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, toolchain::entry_record_path(entry).c_str(), times, 0), 0);
  }

  // The size the commands should report: the record and the three products, without the lock file.
  // fs::file_size throws for a missing file, so take this before removing any of them.
  static std::uint64_t bytes_of(const CacheEntry& entry) {
    const auto products = toolchain::entry_products(entry);
    return fs::file_size(toolchain::entry_record_path(entry)) + fs::file_size(products.gp) +
           fs::file_size(products.object) + fs::file_size(products.metadata);
  }

  // Cuts the object to 10 bytes, which no longer agrees with the record. The record is untouched,
  // so the last use stays as it was set.
  static void damage(const CacheEntry& entry) { fs::resize_file(toolchain::entry_products(entry).object, 10); }

  // Keys of the cache's entries now, sorted.
  std::vector<std::string> keys_left() const {
    std::vector<std::string> keys;
    // directory_iterator throws on a missing directory, and a cache that was never filled has
    // none.
    if (!fs::exists(cache())) return keys;
    // Entry directories only: records and lock files are not directories, and staging directories
    // start with a dot.
    for (const auto& item : fs::directory_iterator(cache()))
      if (item.is_directory() && !item.path().filename().string().starts_with("."))
        keys.push_back(item.path().filename());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Must stay declared before root_, whose initializer calls dir_.path(): members are built in the
  // order of their declaration.
  test::ScratchDir dir_;
  test::ScopedEnv root_{"ZEQ_KERNEL_CACHE", (dir_.path() / "cache").string()};
  test::FakeSdk sdk_;
};

TEST_F(CacheCommandsTest, ShowCountsEntriesDamageAndAbandonedStaging) {
  const CacheEntry a = fill("a.S", "a:\n", T0);
  const CacheEntry b = fill("b.S", "b:\n", T0 + 1);
  const CacheEntry c = fill("c.S", "c:\n", T0 + 2);
  damage(b);
  // Taken after the damage, so b counts with its shortened object: the total is what lies on the
  // disk.
  const std::uint64_t bytes = bytes_of(a) + bytes_of(b) + bytes_of(c);
  // One staging directory whose build is gone, one whose build holds its lock.
  fs::create_directories(cache() / ("." + a.key + ".aaaaaa"));
  fs::create_directories(cache() / ("." + c.key + ".cccccc"));
  // `held` must live until the command has run, since the lock goes with it. c itself is whole, so
  // it is not counted as being filled; its lock only keeps its staging directory out of the count,
  // which leaves a's as the one.
  auto held = toolchain::lock_entry(c);
  ASSERT_TRUE(held.has_value());

  const CommandOutput output = run_command(ShowOptions{}, root());
  // Show only reports damage; unlike verify it still ends with status 0.
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_FALSE(output.report);
  EXPECT_EQ(output.text, fmt::format("cache root: {}\nentries: 3\ntotal size: {}\ndamaged entries: 1\n"
                                     "entries being filled: 0\nstaging directories no build owns: 1\n",
                                     cache().string(), format_size(bytes)));
}

// A root that does not exist is an empty cache; its name is escaped.
TEST_F(CacheCommandsTest, ShowOnAMissingRootIsAnEmptyCache) {
  const fs::path missing = dir_.path() / "new\nroot\x1b[2J";
  const CommandOutput output = run_command(ShowOptions{}, toolchain::CacheRoot{missing});
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_EQ(output.text, fmt::format("cache root: {}\nentries: 0\ntotal size: 0 bytes\ndamaged entries: 0\n"
                                     "entries being filled: 0\nstaging directories no build owns: 0\n",
                                     dir_.path().string() + "/new\\nroot\\x1b[2J"));
  EXPECT_FALSE(fs::exists(missing)) << "looking creates nothing";
  const CommandOutput json = run_command(ListOptions{true}, toolchain::CacheRoot{missing});
  // The parser undoes JSON's own escapes, so this compares the exact path, newline and escape byte
  // included.
  EXPECT_EQ(test::parse_json(json.text)["root"], missing.string());
}

// Least recently used first; the source as the record says, escaped in text
// and exact in JSON.
TEST_F(CacheCommandsTest, ListTextAndJson) {
  const std::string odd = "odd\nname\x1b[2J.S";
  const CacheEntry a = fill("a.S", "a:\n", T0 + 5);
  const CacheEntry b = fill(odd, "b:\n", T0);
  // An entry without its record: no "made", no source.
  const CacheEntry c = fill("c.S", "c:\n", T0 + 9);
  // Worked out while the record still exists, because bytes_of reads its size; the listed size
  // must then lack the record's share.
  const std::uint64_t c_bytes = bytes_of(c) - fs::file_size(toolchain::entry_record_path(c));
  fs::remove(toolchain::entry_record_path(c));
  const timespec times[2] = {{T0 + 9, 0}, {T0 + 9, 0}};
  // With no record to carry the time, the last use comes from the entry directory, so that is what
  // gets stamped.
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain::entry_directory(c).c_str(), times, 0), 0);
  // The compile takes this time from the clock, so the expected value is read back from the
  // record. Usable for a and b only: c has no record to read.
  const auto made = [](const CacheEntry& entry) { return toolchain::read_record(entry)->made; };

  const CommandOutput text = run_command(ListOptions{}, root());
  EXPECT_EQ(text.status, EXIT_OK);
  const auto line = [](const std::string& key, std::uint64_t size, const std::string& made, std::int64_t used,
                       const std::string& source) {
    // Keys are 64 characters and times 20 ("2027-01-15T08:00:00Z"), so both fill their columns
    // exactly; sizes are aligned to the right.
    return fmt::format("{:<64}  {:>10}  {:<20}  {:<20}  {}\n", key, size, made, format_time(used), source);
  };
  // The order b, a, c follows the uses T0, T0 + 5 and T0 + 9, and differs from the order of
  // filling.
  EXPECT_EQ(text.text,
            fmt::format("{:<64}  {:>10}  {:<20}  {:<20}  {}\n", "key", "size", "made", "last used", "source") +
                line(b.key, bytes_of(b), format_time(static_cast<std::int64_t>(made(b))), T0,
                     printable((dir_.path() / odd).string())) +
                line(a.key, bytes_of(a), format_time(static_cast<std::int64_t>(made(a))), T0 + 5,
                     (dir_.path() / "a.S").string()) +
                line(c.key, c_bytes, "-", T0 + 9, "-"));
  EXPECT_EQ(text.text.find('\x1b'), std::string::npos);

  const CommandOutput json = run_command(ListOptions{true}, root());
  EXPECT_EQ(json.status, EXIT_OK);
  const auto document = test::parse_ordered_json(json.text);
  nlohmann::ordered_json expected;
  expected["format"] = "zeq-cache list";
  // Written as a number and not as FORMAT_VERSION, so that changing the constant fails here.
  expected["format_version"] = 1;
  expected["root"] = cache().string();
  expected["entries"] = nlohmann::ordered_json::array();
  expected["entries"].push_back({{"key", b.key},
                                 {"size", bytes_of(b)},
                                 {"made", made(b)},
                                 {"last_used", T0},
                                 {"source", (dir_.path() / odd).string()}});
  expected["entries"].push_back({{"key", a.key},
                                 {"size", bytes_of(a)},
                                 {"made", made(a)},
                                 {"last_used", T0 + 5},
                                 {"source", (dir_.path() / "a.S").string()}});
  expected["entries"].push_back(
      {{"key", c.key}, {"size", c_bytes}, {"made", nullptr}, {"last_used", T0 + 9}, {"source", nullptr}});
  EXPECT_EQ(document, expected);
  // The comparison above ignores layout; this one fixes it to an indent of two spaces and a
  // closing newline.
  EXPECT_EQ(json.text, expected.dump(2) + "\n");
}

TEST_F(CacheCommandsTest, VerifyNamesEachDamagedEntry) {
  const CacheEntry a = fill("a.S", "a:\n", T0);
  const CacheEntry b = fill("b.S", "b:\n", T0);
  const CommandOutput sound = run_command(VerifyOptions{}, root());
  EXPECT_EQ(sound.status, EXIT_OK);
  EXPECT_EQ(sound.text, "2 entries checked: 0 damaged\n");

  damage(b);
  fs::remove(toolchain::entry_products(a).metadata);
  const CommandOutput damaged = run_command(VerifyOptions{}, root());
  EXPECT_EQ(damaged.status, EXIT_FAILED);
  // Damage is a result, not an error: status 1 comes without a report, and the findings are in the
  // text.
  EXPECT_FALSE(damaged.report);
  const std::string object_line = fmt::format("{}: {}\n", b.key, toolchain::check_entry(b).error().message);
  const std::string metadata_line = fmt::format("{}: kernel.json is missing\n", a.key);
  // Both entries have the same last use, so the key decides the order, and which key is smaller is
  // not known beforehand.
  const std::string lines = a.key < b.key ? metadata_line + object_line : object_line + metadata_line;
  EXPECT_EQ(damaged.text, lines + "2 entries checked: 2 damaged\n");
  // The expected line above was built from check_entry's own message, so this pins what that
  // message has to say.
  EXPECT_NE(object_line.find("kernel.o is 10 bytes"), std::string::npos) << object_line;
}

// A fill in progress holds the entry's lock: what it has not finished (no
// record yet) is no damage.
TEST_F(CacheCommandsTest, VerifyLeavesAnEntryBeingFilled) {
  const CacheEntry a = fill("a.S", "a:\n", T0);
  fs::remove(toolchain::entry_record_path(a));
  // A lock held in this very process also turns away the command's attempt to take it, so no
  // second process is needed to play the build.
  auto held = toolchain::lock_entry(a);
  ASSERT_TRUE(held.has_value());
  const CommandOutput output = run_command(VerifyOptions{}, root());
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_EQ(output.text, "1 entry checked: 0 damaged, 1 being filled\n");
  // Letting go of the lock is the only change, and the same missing record now counts as damage.
  held->file.reset();
  const CommandOutput after = run_command(VerifyOptions{}, root());
  EXPECT_EQ(after.status, EXIT_FAILED);
  EXPECT_EQ(after.text, a.key + ": no record\n1 entry checked: 1 damaged\n");
}

TEST_F(CacheCommandsTest, TrimToASizeRemovesLeastRecentlyUsedFirst) {
  const CacheEntry a = fill("a.S", "a:\n", T0 + 2);
  const CacheEntry b = fill("b.S", "b:\n", T0);
  const CacheEntry c = fill("c.S", "c:\n", T0 + 1);
  const std::uint64_t each = bytes_of(a);
  // The limits below are multiples of one entry's size, which works only while the three entries
  // are equally large.
  ASSERT_EQ(bytes_of(b), each);
  ASSERT_EQ(bytes_of(c), each);

  // Three entries exceed 2 * each; removing b, last used at T0, brings the total to exactly the
  // limit, which counts as fitting.
  const CommandOutput output = run_command(TrimOptions{{LimitKind::MaxSize, 2 * each}}, root(), T0 + 10);
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_EQ(output.text,
            fmt::format("removed 1 entry, {}; 2 entries remain, {}\n", format_size(each), format_size(2 * each)));
  std::vector<std::string> left = {a.key, c.key};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(keys_left(), left);
  EXPECT_FALSE(fs::exists(toolchain::entry_record_path(b)));
  // The lock file goes with the entry, so a trimmed key leaves nothing behind.
  EXPECT_FALSE(fs::exists(toolchain::entry_lock_path(b)));

  // c is next, but a build is filling it: it stays, and a goes instead.
  auto held = toolchain::lock_entry(c);
  ASSERT_TRUE(held.has_value());
  // Two entries remain and one may stay. c (T0 + 1) is older than a (T0 + 2) but locked, so a is
  // removed; skipping c is no failure, and the status stays 0.
  const CommandOutput busy = run_command(TrimOptions{{LimitKind::MaxSize, each}}, root(), T0 + 10);
  EXPECT_EQ(busy.status, EXIT_OK);
  EXPECT_EQ(busy.text, fmt::format("{}: left alone, a build is filling it\nremoved 1 entry, {}; 1 entry remains, {}\n",
                                   c.key, format_size(each), format_size(each)));
  EXPECT_EQ(keys_left(), std::vector<std::string>{c.key});
}

TEST_F(CacheCommandsTest, TrimByAgeRemovesEntriesUnusedForLonger) {
  const CacheEntry a = fill("a.S", "a:\n", T0 - 3 * 86400);
  const CacheEntry b = fill("b.S", "b:\n", T0 - 86400);
  const CacheEntry c = fill("c.S", "c:\n", T0);
  // With `now` at T0 the ages are three days, one day and zero, so a limit of two days takes only
  // a.
  const CommandOutput output = run_command(TrimOptions{{LimitKind::OlderThan, 2 * 86400}}, root(), T0);
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_TRUE(output.text.starts_with("removed 1 entry, ")) << output.text;
  std::vector<std::string> left = {b.key, c.key};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(keys_left(), left);
  // The survivors must still pass a full check, not merely have their directories left.
  EXPECT_TRUE(toolchain::check_entry(b).has_value());
  EXPECT_TRUE(toolchain::check_entry(c).has_value());
}

TEST_F(CacheCommandsTest, ClearRemovesAllButWhatABuildOwns) {
  const CacheEntry a = fill("a.S", "a:\n", T0);
  const CacheEntry b = fill("b.S", "b:\n", T0);
  const CacheEntry c = fill("c.S", "c:\n", T0);
  damage(b);
  const std::string lone(64, '1');
  // A key with nothing but a lock file. Clear removes it too, but counts it neither as an entry
  // nor as a staging directory.
  test::write_file(cache() / (lone + ".lock"), "");
  const fs::path abandoned = cache() / ("." + a.key + ".aaaaaa");
  const fs::path owned = cache() / ("." + c.key + ".cccccc");
  // Given a subdirectory, so that clearing it takes a recursive removal.
  fs::create_directories(abandoned / "source");
  fs::create_directories(owned);
  // Sizes are read before the clear, as the files are gone afterwards; b counts with its shortened
  // object.
  const std::uint64_t a_bytes = bytes_of(a);
  const std::uint64_t b_bytes = bytes_of(b);
  const std::uint64_t c_bytes = bytes_of(c);
  auto held = toolchain::lock_entry(c);
  ASSERT_TRUE(held.has_value());

  const CommandOutput output = run_command(ClearOptions{}, root());
  EXPECT_EQ(output.status, EXIT_OK);
  EXPECT_EQ(output.text, fmt::format("{}: left alone, a build is filling it\nremoved 2 entries, {}, and 1 staging "
                                     "directory\n",
                                     c.key, format_size(a_bytes + b_bytes)));
  EXPECT_EQ(keys_left(), std::vector<std::string>{c.key});
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(owned));
  EXPECT_FALSE(fs::exists(cache() / (lone + ".lock")));

  // Without the lock, c and its staging directory are fair game, and the second clear takes both.
  held->file.reset();
  const CommandOutput again = run_command(ClearOptions{}, root());
  EXPECT_EQ(again.text, fmt::format("removed 1 entry, {}, and 1 staging directory\n", format_size(c_bytes)));
  // No lock file is left either. The root itself stays: is_empty would throw if it were missing.
  EXPECT_TRUE(fs::is_empty(cache()));
}

// A shared temporary root that someone else could have planted is refused,
// as a build refuses it, before anything in it is read or removed.
TEST_F(CacheCommandsTest, HostileSharedRootIsRefused) {
  const CacheEntry a = fill("a.S", "a:\n", T0);
  // Opens the root to writing by group and others, which is what the refusal names.
  fs::permissions(cache(), fs::perms::all);
  const toolchain::CacheRoot shared{cache(), toolchain::CacheRootKind::SharedTemporary};
  for (const CommandOutput& output : {run_command(ShowOptions{}, shared), run_command(ClearOptions{}, shared)}) {
    EXPECT_EQ(output.status, EXIT_FAILED);
    ASSERT_TRUE(output.report);
    EXPECT_EQ(output.report->message(),
              "I/O error: kernel cache root " + cache().string() + " is writable by other users");
    // Empty text shows that the refusal came before any work, since a command that fails part way
    // keeps what it has written.
    EXPECT_EQ(output.text, "");
  }
  EXPECT_TRUE(toolchain::check_entry(a).has_value());
}

TEST(CacheTextForms, SizesAndTimes) {
  EXPECT_EQ(format_size(0), "0 bytes");
  EXPECT_EQ(format_size(1), "1 byte");
  EXPECT_EQ(format_size(999), "999 bytes");
  EXPECT_EQ(format_size(1000), "1000 bytes (1.0 kB)");
  EXPECT_EQ(format_size(5234), "5234 bytes (5.2 kB)");
  // 999.95 kB would round to 1000.0 kB, so the unit moves up to 1.0 MB.
  EXPECT_EQ(format_size(999'950), "999950 bytes (1.0 MB)");
  EXPECT_EQ(format_size(3'500'000'000), "3500000000 bytes (3.5 GB)");
  // The largest size there is, which is also where add_bytes stops.
  EXPECT_EQ(format_size(UINT64_MAX), "18446744073709551615 bytes (18.4 EB)");
  EXPECT_EQ(format_time(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_time(1'800'000'000), "2027-01-15T08:00:00Z");
}

}  // namespace
}  // namespace zeq::cache
