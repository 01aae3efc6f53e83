// Reading the kernel source once: regular files by their bytes and identity,
// other sources bounded, and the check after the compile.
#include "toolchain/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::toolchain {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::write_file;

TEST(SourceSnapshot, RegularAndStreamSources) {
  const ScratchDir dir;
  write_file(dir / "a.S", "nop\n");
  auto regular = read_source(dir / "a.S");
  ASSERT_TRUE(regular.has_value()) << regular.error();
  EXPECT_EQ(regular->kind, SourceKind::Regular);
  EXPECT_EQ(std::string(regular->bytes.begin(), regular->bytes.end()), "nop\n");

  auto empty = read_source("/dev/null");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->kind, SourceKind::Stream);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_TRUE(check_source_unchanged("/dev/null", *empty).has_value()) << "a stream is compiled from its copy";

  auto endless = read_source("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), linker::io_error("source /dev/zero holds more than 16777216 bytes"));

  auto missing = read_source(dir / "missing.S");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), linker::io_error("No such file or directory"));
  auto directory = read_source(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), linker::io_error("Is a directory"));
}

// Any change between the read and the check is found: new bytes (even with
// the old time stamp put back), an edit undone with the old bytes and time
// stamp put back (only the change time tells), a new file saved over the old one (even with
// the same bytes), or no file at all.
TEST(SourceSnapshot, ChangesAfterTheReadAreFound) {
  const ScratchDir dir;
  const fs::path source = dir / "a.S";
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const auto keep_times = [&](const std::function<void()>& change) {
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    change();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases = {
      {"new bytes, same size, old time stamp", [&] { keep_times([&] { write_file(source, "nap\n"); }); }},
      {"edited and put back, time stamp and all (cp -p)",
       [&] {
         keep_times([&] {
           write_file(source, "nop\n# edited\n");
           write_file(source, "nop\n");
         });
       }},
      {"appended", [&] { write_file(source, "nop\nnop\n"); }},
      {"replaced by a copy",
       [&] {
         write_file(dir / "copy.S", "nop\n");
         fs::rename(dir / "copy.S", source);
       }},
      {"removed", [&] { fs::remove(source); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(source, "nop\n");
    auto snapshot = read_source(source);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(check_source_unchanged(source, *snapshot).has_value());
    c.change();
    auto checked = check_source_unchanged(source, *snapshot);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), linker::io_error("source " + source.string() + " changed while it was compiled"));
  }
}

// A regular source holds at most as much as a stream: a 2 GiB file is
// refused before its bytes are read, with the bound in the message.
TEST(SourceSnapshot, RegularSourceIsBounded) {
  const ScratchDir dir;
  const fs::path source = dir / "huge.S";
  write_file(source, "");
  fs::resize_file(source, std::uintmax_t{2} << 30);
  auto huge = read_source(source);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), linker::io_error("source " + source.string() + " holds more than 16777216 bytes"));
  fs::resize_file(source, SOURCE_LIMIT.bytes);
  EXPECT_TRUE(read_source(source).has_value()) << "the bound itself is accepted";
}

// The pause before reading a file changed at `changed`: only up to a clock
// tick ahead is waited for, and no change time overflows the arithmetic (a
// stamp centuries ahead once gave a negative pause, which made the wait spin).
TEST(SourceSnapshot, TickWait) {
  const timespec now{1'700'000'000, 500'000'000};
  struct Case {
    std::string name;
    timespec changed;
    std::optional<long> pause_ns;
  };
  const std::vector<Case> cases = {
      {"in the past", {1'699'999'999, 0}, std::nullopt},
      {"a moment ago", {1'700'000'000, 400'000'000}, std::nullopt},
      {"now", now, 1'000'000},
      {"50 ms ahead", {1'700'000'000, 550'000'000}, 51'000'000},
      {"100 ms ahead, across a second", {1'700'000'000, 600'000'000}, 101'000'000},
      {"just over 100 ms ahead", {1'700'000'000, 600'000'001}, std::nullopt},
      {"a second ahead", {1'700'000'001, 500'000'000}, std::nullopt},
      {"373 years ahead", {1'700'000'000 + 11'771'912'889, 0}, std::nullopt},
      {"the last second there is", {std::numeric_limits<time_t>::max(), 999'999'999}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<timespec> pause = tick_wait(c.changed, now);
    ASSERT_EQ(pause.has_value(), c.pause_ns.has_value());
    if (!pause) continue;
    EXPECT_EQ(pause->tv_sec, 0);
    EXPECT_EQ(pause->tv_nsec, *c.pause_ns);
  }
  EXPECT_FALSE(tick_wait({1, 0}, {std::numeric_limits<time_t>::min(), 0}).has_value()) << "no overflow the other way";
}

// A source is settled once both its stamps are strictly older than the read,
// at the granularity the stamps carry: whole seconds when neither has a
// fraction, as on a file system with one-second stamps.
TEST(SourceSnapshot, SourceAge) {
  const timespec start{1000, 500'000'000};
  struct Case {
    std::string name;
    timespec modified;
    timespec changed;
    SourceAge age;
  };
  const std::vector<Case> cases = {
      {"both older", {999, 1}, {1000, 499'999'999}, SourceAge::Settled},
      {"changed at the start", {999, 1}, {1000, 500'000'000}, SourceAge::TooNew},
      {"modified after the start (touch -d)", {5000, 7}, {999, 1}, SourceAge::TooNew},
      {"whole seconds, an earlier second", {999, 0}, {999, 0}, SourceAge::Settled},
      {"whole seconds, the start's second", {999, 0}, {1000, 0}, SourceAge::TooNew},
      {"whole seconds, modified in the start's second", {1000, 0}, {999, 0}, SourceAge::TooNew},
      {"centuries ahead", {11'771'912'889, 0}, {11'771'912'889, 0}, SourceAge::TooNew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity identity;
    identity.modified = c.modified;
    identity.changed = c.changed;
    EXPECT_EQ(source_age(identity, start), c.age);
  }
}

}  // namespace
}  // namespace zeq::toolchain
