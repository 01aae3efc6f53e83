// FileContents: the same bytes whether the file is mapped (regular files) or
// read (pipes, empty files), and the operating system's error otherwise.
#include "support/file_contents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zeq {
namespace {

// Opens a regular file, an empty one, a missing one and a pipe, and compares what comes back with
// the bytes written. Everything lives in a scratch directory that the test removes at its end.
std::vector<std::uint8_t> bytes_of(const FileContents& contents) {
  return {contents.bytes().begin(), contents.bytes().end()};
}

TEST(FileContents, RegularEmptyAndPipe) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto directory = std::filesystem::temp_directory_path() / ("file_contents." + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::vector<std::uint8_t> data = {1, 2, 3, 0, 255};
  std::ofstream(directory / "file", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 5);
  std::ofstream(directory / "empty").close();

  auto regular = FileContents::open(directory / "file");
  ASSERT_TRUE(regular.has_value());
  EXPECT_EQ(bytes_of(*regular), data);
  // Moving keeps the bytes where they are.
  const auto* where = regular->bytes().data();
  // The address recorded before the move must still be valid afterwards, so spans taken earlier
  // keep working.
  FileContents moved = std::move(*regular);
  EXPECT_EQ(moved.bytes().data(), where);
  EXPECT_EQ(bytes_of(moved), data);

  auto empty = FileContents::open(directory / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes().empty());

  auto missing = FileContents::open(directory / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Five bytes fit in the pipe's buffer, so the write finishes with no reader active. The write
  // end is closed next, because reading ends only once no writer remains.
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), 5);
  ::close(fds[1]);
  // The descriptor's path lets open reach the pipe by name, which exercises the fallback for files
  // that are not regular.
  auto piped = FileContents::open("/dev/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(bytes_of(*piped), data);

  EXPECT_EQ(bytes_of(FileContents::of(data)), data);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace zeq
