// Loading package files: regular files, streams (pipes, devices) and the ways
// either can disagree with its segment table. A file is read only as far as
// its table announces.
#include "zeq-pkg/package_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "package/sink.hpp"
#include "support/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/model_fixtures.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::pkg {
namespace {

std::vector<std::uint8_t> package_bytes() {
  package::MemorySink sink;
  EXPECT_TRUE(test::full_model().write(sink).has_value());
  return sink.bytes;
}

std::vector<std::string> messages(const std::expected<PackageFile, Error>& loaded) {
  return loaded ? std::vector<std::string>{} : loaded.error().messages;
}

struct FileCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> error;  // empty: the package loads
};

std::vector<FileCase> file_cases() {
  const auto bytes = package_bytes();
  auto with = [&](std::initializer_list<std::uint8_t> more) {
    auto longer = bytes;
    longer.insert(longer.end(), more);
    return longer;
  };
  auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size); };
  return {
      {"Package", bytes, {}},
      {"Empty", {}, {"invalid package: file is empty"}},
      {"HalfAWord", cut(4), {"invalid package: file ends inside the segment table after 4 bytes"}},
      {"Truncated",
       cut(bytes.size() - 8),
       {fmt::format("invalid package: file is truncated: the segment table announces {} bytes, the file has {}",
                    bytes.size(), bytes.size() - 8)}},
      {"TrailingBytes", with({1, 2, 3}), {"invalid package: 3 bytes follow the message"}},
      {"TooManySegments",
       {0, 2, 0, 0, 0, 0, 0, 0},
       {"invalid package: segment table announces 513 segments, more than 512"}},
      {"LargerThanAPackage",
       {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
       {"invalid package: the segment table announces 34359738368 bytes, more than the 2147483648 of the "
        "largest package"}},
  };
}

// The bytes written into a pipe by another thread, read as /dev/fd/N.
std::expected<PackageFile, Error> load_through_pipe(const std::vector<std::uint8_t>& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  std::thread writer([fd = ends[1], &bytes] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (wrote <= 0) break;  // the reader has gone: it read all it wanted
      at += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
  });
  auto loaded = load_package(fmt::format("/dev/fd/{}", read_end.get()));
  read_end = UniqueFd();
  writer.join();
  return loaded;
}

TEST(PackageFile, RegularFilesAndPipes) {
  ::signal(SIGPIPE, SIG_IGN);
  const test::ScratchDir scratch;
  for (const auto& c : file_cases()) {
    SCOPED_TRACE(c.name);
    const auto path = scratch / (c.name + ".zeqexe");
    test::write_file(path, c.bytes);
    const auto loaded = load_package(path);
    std::vector<std::string> expected;
    if (!c.error.empty()) expected = {"read " + path.string(), c.error[0]};
    EXPECT_EQ(messages(loaded), expected);
    if (loaded) {
      EXPECT_EQ(loaded->size, c.bytes.size());
    }

    // A pipe says the same, but cannot tell how much follows the message.
    const auto piped = load_through_pipe(c.bytes);
    const auto piped_messages = messages(piped);
    if (c.name == "TrailingBytes") {
      ASSERT_EQ(piped_messages.size(), 2u);
      EXPECT_EQ(piped_messages[1],
                fmt::format("invalid package: more bytes follow the {} bytes of the message", c.bytes.size() - 3));
    } else {
      ASSERT_EQ(piped_messages.size(), expected.size());
      if (!expected.empty()) {
        EXPECT_EQ(piped_messages[1], expected[1]);
      }
    }
  }
}

// A device that never ends is read no further than its table announces.
TEST(PackageFile, EndlessDevice) {
  EXPECT_EQ(
      messages(load_package("/dev/zero")),
      (std::vector<std::string>{"read /dev/zero", "invalid package: more bytes follow the 8 bytes of the message"}));
}

// A regular file whose size disagrees with its table is refused from its
// first bytes: a sparse file of 2 GiB is not read.
TEST(PackageFile, SparseFile) {
  const test::ScratchDir scratch;
  const auto path = scratch / "sparse.zeqexe";
  test::write_file(path, "");
  std::filesystem::resize_file(path, std::uint64_t{2} << 30);
  EXPECT_EQ(
      messages(load_package(path)),
      (std::vector<std::string>{"read " + path.string(), "invalid package: 2147483640 bytes follow the message"}));
}

// Standard input, with the file at `path` open on it from `offset` on, for
// the life of the value.
class StandardInputFrom {
 public:
  StandardInputFrom(const std::filesystem::path& path, off_t offset) : saved_(::dup(STDIN_FILENO)) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_EQ(::lseek(file.get(), offset, SEEK_SET), offset);
    EXPECT_EQ(::dup2(file.get(), STDIN_FILENO), STDIN_FILENO);
  }
  ~StandardInputFrom() { ::dup2(saved_.get(), STDIN_FILENO); }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  UniqueFd saved_;
};

TEST(PackageFile, StandardInputGoesByItsName) {
  EXPECT_EQ(package_name("-"), "(standard input)");
  EXPECT_EQ(package_name("p.zeqexe"), "p.zeqexe");
  EXPECT_EQ(package_name("./-"), "./-");
}

// "-" reads standard input where it stands, as a stream: a regular file that
// was read from before is not judged by its size.
TEST(PackageFile, StandardInputIsReadAsAStream) {
  const test::ScratchDir scratch;
  const auto bytes = package_bytes();
  auto after_three = bytes;
  after_three.insert(after_three.begin(), 3, std::uint8_t{7});
  test::write_file(scratch / "after_three.zeqexe", after_three);
  {
    const StandardInputFrom input(scratch / "after_three.zeqexe", 3);
    const auto loaded = load_package("-");
    ASSERT_TRUE(loaded.has_value()) << format_report(loaded.error());
    EXPECT_EQ(loaded->path, "(standard input)");
    EXPECT_EQ(loaded->size, bytes.size());
    EXPECT_EQ(loaded->application, test::full_model());
  }
  {
    // From its start, the three bytes and the package's first make the segment count.
    const StandardInputFrom input(scratch / "after_three.zeqexe", 0);
    const std::uint64_t segments = (std::uint64_t{bytes[0]} << 24 | 0x070707) + 1;
    EXPECT_EQ(messages(load_package("-")),
              (std::vector<std::string>{
                  "read (standard input)",
                  fmt::format("invalid package: segment table announces {} segments, more than 512", segments)}));
  }
  test::write_file(scratch / "empty.zeqexe", "");
  const StandardInputFrom input(scratch / "empty.zeqexe", 0);
  EXPECT_EQ(messages(load_package("-")),
            (std::vector<std::string>{"read (standard input)", "invalid package: file is empty"}));
}

// The model owns the bytes it was read from: a file truncated, replaced by a
// copy of another package or rewritten in place after loading changes
// nothing in what was loaded.
TEST(PackageFile, WhatWasLoadedStaysWhenTheFileChanges) {
  const test::ScratchDir scratch;
  const auto bytes = package_bytes();
  package::MemorySink other;
  ASSERT_TRUE(test::minimal_model().write(other).has_value());
  const std::vector<std::vector<std::uint8_t>> afterwards = {
      {}, other.bytes, std::vector<std::uint8_t>(bytes.size(), 0xff)};
  for (const auto& later : afterwards) {
    test::write_file(scratch / "p.zeqexe", bytes);
    const auto loaded = load_package(scratch / "p.zeqexe");
    ASSERT_TRUE(loaded.has_value()) << format_report(loaded.error());
    test::write_file(scratch / "p.zeqexe", later);
    EXPECT_EQ(loaded->size, bytes.size());
    EXPECT_EQ(loaded->application, test::full_model()) << later.size() << " bytes written afterwards";
  }
}

TEST(PackageFile, SystemErrors) {
  const test::ScratchDir scratch;
  EXPECT_EQ(messages(load_package(scratch / "missing.zeqexe")),
            (std::vector<std::string>{"read " + (scratch / "missing.zeqexe").string(), "No such file or directory"}));
  EXPECT_EQ(messages(load_package(scratch.path())),
            (std::vector<std::string>{"read " + scratch.path().string(), "Is a directory"}));
}

}  // namespace
}  // namespace zeq::pkg
