// Reading the kernel source once: regular files by their bytes and identity,
// other sources bounded, and the check after the compile.
#include "toolchain/source_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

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
  EXPECT_EQ(endless.error(), linker::io_error("source /dev/zero is not a regular file and holds more than 16777216 bytes"));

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
      {"edited and put back, time stamp and all (cp -p)", [&] {
         keep_times([&] {
           write_file(source, "nop\n# edited\n");
           write_file(source, "nop\n");
         });
       }},
      {"appended", [&] { write_file(source, "nop\nnop\n"); }},
      {"replaced by a copy", [&] {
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

}  // namespace
}  // namespace zeq::toolchain
