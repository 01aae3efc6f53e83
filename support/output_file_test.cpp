// Output files: a destination names either its old contents or all of the new
// ones, a discarded or failed write leaves nothing behind, and a destination
// that is not a regular file is written in place.
#include "support/output_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "support/bytes.hpp"
#include "testing/files.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq {
namespace {

using test::read_text;
using test::ScratchDir;
using test::write_file;

// Opens `path` as every writer does: resolved once, then created.
std::expected<OutputFile, std::error_code> open_output(const std::filesystem::path& path, mode_t mode = 0666) {
  auto destination = resolve_destination(path);
  if (!destination) return std::unexpected(destination.error());
  return OutputFile::create(*destination, mode);
}

// Writes `bytes` to `path` as the one output of a run, and puts it in place.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, mode_t mode = 0666) {
  auto file = open_output(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all(file->fd(), bytes); !written) return written;
  if (auto committed = commit_outputs(std::span(&*file, 1)); !committed)
    return std::unexpected(committed.error().error);
  return {};
}

// The descriptor that `path` stands for, as its resolution found it.
std::optional<int> named_descriptor(const std::filesystem::path& path) {
  auto destination = resolve_destination(path);
  if (!destination || destination->kind != DestinationKind::Descriptor) return std::nullopt;
  return destination->descriptor;
}

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OutputFile, CommitReplacesAndDiscardKeepsTheOldFile) {
  const ScratchDir dir;
  const auto path = dir / "p.bin";
  write_file(path, "old contents");
  {
    auto file = open_output(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(write_all(file->fd(), text_bytes("half")).has_value());
    // Until the commit the destination keeps its old bytes.
    EXPECT_EQ(read_text(path), "old contents");
  }  // discarded
  EXPECT_EQ(read_text(path), "old contents");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"p.bin"});

  ASSERT_TRUE(replace_file(path, text_bytes("new contents")).has_value());
  EXPECT_EQ(read_text(path), "new contents");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"p.bin"});

  // A new file in a directory of its own, and the mode through the umask.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file(dir / "fresh.bin", text_bytes("x"), 0666).has_value());
  ::umask(old_mask);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "fresh.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST(OutputFile, FailedWriteLeavesTheOldFile) {
  const ScratchDir dir;
  const auto path = dir / "p.bin";
  write_file(path, "old contents");
  // A file size limit makes the write fail part way (EFBIG once SIGXFSZ is ignored).
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<std::uint8_t> big(1 << 20, 0xAB);
  auto replaced = replace_file(path, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), std::errc::file_too_large);
  EXPECT_EQ(read_text(path), "old contents");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"p.bin"});
}

TEST(OutputFile, ErrorsAndNonRegularDestinations) {
  const ScratchDir dir;
  // A missing directory and a directory as the destination are errors.
  auto missing = open_output(dir / "missing" / "p.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::filesystem::create_directory(dir / "d");
  auto directory = open_output(dir / "d");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), std::errc::is_a_directory);

  // /dev/null exists and is not a regular file: written directly, never replaced.
  ASSERT_TRUE(replace_file("/dev/null", text_bytes("ignored")).has_value());
  struct stat status {};
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// /dev/stdout while standard output is a pipe is a link to "pipe:[N]", which
// is no path: the destination is opened as given and written directly.
TEST(OutputFile, LinkToAPipeIsWrittenDirectly) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string through_proc = "/proc/self/fd/" + std::to_string(ends[1]);
  ASSERT_TRUE(replace_file(through_proc, text_bytes("through the pipe")).has_value());
  ::close(ends[1]);
  char buffer[64] = {};
  const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
  ::close(ends[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "through the pipe");
}

// A symbolic link is written through: its target is replaced and the link
// stays; a dangling link's target is created. A replaced file keeps its mode.
TEST(OutputFile, LinksAreFollowedAndModesKept) {
  const ScratchDir dir;
  write_file(dir / "target.bin", "old");
  ASSERT_EQ(::chmod((dir / "target.bin").c_str(), 0640), 0);
  std::filesystem::create_symlink("target.bin", dir / "link.bin");
  ASSERT_TRUE(replace_file(dir / "link.bin", text_bytes("new")).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_EQ(read_text(dir / "target.bin"), "new");
  struct stat status {};
  ASSERT_EQ(::stat((dir / "target.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  std::filesystem::create_symlink(dir / "created.bin", dir / "dangling.bin");
  ASSERT_TRUE(replace_file(dir / "dangling.bin", text_bytes("made")).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.bin"));
  EXPECT_EQ(read_text(dir / "created.bin"), "made");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"created.bin", "dangling.bin", "link.bin", "target.bin"}));
}

// Writers racing on one path: a reader only ever sees one complete version.
TEST(OutputFile, ConcurrentWritersLeaveOneCompleteFile) {
  const ScratchDir dir;
  const auto path = dir / "p.bin";
  const std::string small(1000, 's');
  const std::string large(300000, 'L');
  write_file(path, small);
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (const std::string* contents : {&small, &large})
    writers.emplace_back([&, contents] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(replace_file(path, text_bytes(*contents)).has_value());
    });
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_text(path);
      ASSERT_TRUE(seen == small || seen == large) << "a reader saw " << seen.size() << " bytes";
    }
  });
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  const std::string last = read_text(path);
  EXPECT_TRUE(last == small || last == large);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"p.bin"});
}

// Any name the file system accepts is written: the temporary name is as
// short whatever the destination is called.
TEST(OutputFile, LongestNamesAreWritten) {
  const ScratchDir dir;
  for (const std::size_t length : {233u, 240u, 255u}) {
    SCOPED_TRACE(length);
    const auto path = dir / std::string(length, 'n');
    ASSERT_TRUE(replace_file(path, text_bytes("new")).has_value());
    EXPECT_EQ(read_text(path), "new");
    ASSERT_TRUE(replace_file(path, text_bytes("newer")).has_value());
    EXPECT_EQ(read_text(path), "newer");
  }
  EXPECT_EQ(entries(dir.path()).size(), 3u);
}

// Where a write lands, as the kernel resolves the name.
TEST(OutputFile, WriteDestinations) {
  const ScratchDir dir;
  std::filesystem::create_directories(dir / "real/deeper");
  std::filesystem::create_directory_symlink("real/deeper", dir / "via");
  std::filesystem::create_symlink("m.txt", dir / "dangling");
  std::filesystem::create_symlink("dangling", dir / "chain");
  const auto root = std::filesystem::canonical(dir.path());
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  struct Case {
    std::filesystem::path name;
    std::filesystem::path lands;
  };
  const Case cases[] = {
      {dir / "plain", root / "plain"}, {dir / "via/../x", root / "real/x"}, {dir / "dangling", root / "m.txt"},
      {dir / "chain", root / "m.txt"}, {"/dev/stdout", own + "1"},          {"/dev/stderr", own + "2"},
      {"/dev/fd/0", own + "0"},        {"/proc/self/fd/1", own + "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lands = resolve_destination(c.name);
    ASSERT_TRUE(lands.has_value()) << lands.error().message();
    EXPECT_EQ(lands->path, c.lands);
  }
  EXPECT_EQ(named_descriptor("/dev/stdout"), 1);
  EXPECT_EQ(named_descriptor("/dev/stderr"), 2);
  EXPECT_EQ(named_descriptor("/proc/thread-self/fd/2"), 2);
  EXPECT_EQ(named_descriptor("/dev/fd/7"), 7);
  EXPECT_EQ(named_descriptor(dir / "plain"), std::nullopt);
  EXPECT_EQ(named_descriptor("/dev/null"), std::nullopt);
}

// A name that stands for a descriptor is written through it: never reopened,
// truncated or replaced, so a file open for appending keeps what it held.
// One whose file is deleted or anonymous is refused, and nothing appears
// under its old name.
TEST(OutputFile, NamesOfDescriptorsAreWrittenThroughThem) {
  const ScratchDir dir;
  write_file(dir / "log", "earlier\n");
  const int log = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  ASSERT_TRUE(replace_file("/dev/fd/" + std::to_string(log), text_bytes("appended\n")).has_value());
  ASSERT_TRUE(replace_file("/proc/self/fd/" + std::to_string(log), text_bytes("again\n")).has_value());
  EXPECT_EQ(read_text(dir / "log"), "earlier\nappended\nagain\n");
  EXPECT_EQ(::fcntl(log, F_GETFD), FD_CLOEXEC) << "the descriptor stays open";
  ::close(log);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_TRUE(replace_file("/dev/fd/" + std::to_string(pipe_fds[1]), text_bytes("piped")).has_value());
  char bytes[16] = {};
  EXPECT_EQ(::read(pipe_fds[0], bytes, sizeof bytes), 5);
  EXPECT_EQ(std::string(bytes), "piped");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  const int deleted = ::open((dir / "victim.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(deleted, 0);
  std::filesystem::remove(dir / "victim.bin");
  const int anonymous = ::memfd_create("anonymous", MFD_CLOEXEC);
  ASSERT_GE(anonymous, 0);
  for (const int fd : {deleted, anonymous}) {
    auto refused = open_output("/dev/fd/" + std::to_string(fd));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), deleted_or_anonymous_file());
    EXPECT_EQ(refused.error().message(), "the descriptor's file is deleted or anonymous");
  }
  ::close(deleted);
  ::close(anonymous);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"log"});

  auto closed = open_output("/dev/fd/999");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), std::make_error_code(std::errc::bad_file_descriptor));
}

// One resolution says everything later steps need: what kind of
// destination it is and what is there now, so that nothing looks the name up again.
TEST(OutputFile, ResolutionSaysWhatIsThere) {
  const ScratchDir dir;
  write_file(dir / "old", "old");
  const auto root = std::filesystem::canonical(dir.path());
  auto existing = resolve_destination(dir / "old");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->kind, DestinationKind::Replaced);
  ASSERT_TRUE(existing->file.has_value());
  struct stat status {};
  ASSERT_EQ(::stat((dir / "old").c_str(), &status), 0);
  EXPECT_EQ(existing->file->st_ino, status.st_ino);

  auto fresh = resolve_destination(dir / "new");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->kind, DestinationKind::Replaced);
  EXPECT_FALSE(fresh->file.has_value());
  EXPECT_EQ(fresh->path, root / "new");

  auto device = resolve_destination("/dev/null");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->kind, DestinationKind::InPlace);

  auto descriptor = resolve_destination("/dev/stderr");
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->kind, DestinationKind::Descriptor);
  EXPECT_EQ(descriptor->descriptor, 2);

  const Destination out = standard_output();
  EXPECT_EQ(out.kind, DestinationKind::StandardOutput);
  EXPECT_EQ(out.descriptor, 1);

  // A name too long for the file system resolves; making it fails, and says why.
  auto long_name = resolve_destination(dir / std::string(300, 'n'));
  ASSERT_TRUE(long_name.has_value());
  EXPECT_FALSE(long_name->file.has_value());
}

// Files committed together are put in place together; a failure before the
// first rename leaves every destination as it was, and nothing beside them.
TEST(OutputFile, FilesCommittedTogether) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir / "other");
  write_file(dir / "a", "old a");
  write_file(dir / "other/b", "old b");
  const auto open_both = [&](const std::string& a, const std::string& b) {
    std::vector<OutputFile> files;
    for (const auto& [path, text] : {std::pair(dir / "a", a), std::pair(dir / "other/b", b)}) {
      auto file = open_output(path);
      EXPECT_TRUE(file.has_value());
      EXPECT_TRUE(write_all(file->fd(), text_bytes(text)).has_value());
      files.push_back(std::move(*file));
    }
    return files;
  };
  std::vector<OutputFile> files = open_both("new a", "new b");
  ASSERT_TRUE(commit_outputs(files).has_value());
  EXPECT_EQ(read_text(dir / "a"), "new a");
  EXPECT_EQ(read_text(dir / "other/b"), "new b");

  // The first destination turns into a directory that holds a file after it
  // was opened: its rename fails, the first of all, and b keeps its contents.
  files = open_both("newer a", "newer b");
  std::filesystem::remove(dir / "a");
  std::filesystem::create_directory(dir / "a");
  write_file(dir / "a/inside", "x");
  auto failed = commit_outputs(files);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().index, 0u);
  EXPECT_EQ(failed.error().error, std::errc::is_a_directory);
  EXPECT_EQ(read_text(dir / "other/b"), "new b");
  files.clear();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a", "other"}));
  EXPECT_EQ(entries(dir / "other"), std::vector<std::string>{"b"});
}

// Runs that commit the same destinations at once, listed in either order,
// leave the files of one of them: never a mix, never a deadlock.
TEST(OutputFile, RacingCommitsLeaveOneRunsFiles) {
  const ScratchDir dir;
  std::filesystem::create_directory(dir / "x");
  std::filesystem::create_directory(dir / "y");
  const std::filesystem::path paths[] = {dir / "x/package", dir / "y/map", dir / "x/symbols"};
  constexpr int WRITERS = 4;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> writers;
    for (int writer = 0; writer < WRITERS; ++writer)
      writers.emplace_back([&, writer] {
        std::vector<OutputFile> files;
        for (int i = 0; i < 3; ++i) {
          // Odd writers list their files backwards.
          const auto& path = paths[writer % 2 ? 2 - i : i];
          auto file = open_output(path);
          ASSERT_TRUE(file.has_value());
          ASSERT_TRUE(write_all(file->fd(), text_bytes(std::to_string(writer))).has_value());
          files.push_back(std::move(*file));
        }
        ASSERT_TRUE(commit_outputs(files).has_value());
      });
    for (auto& writer : writers) writer.join();
    const std::string first = read_text(paths[0]);
    for (const auto& path : paths) ASSERT_EQ(read_text(path), first) << "round " << round << ": " << path;
  }
  EXPECT_EQ(entries(dir / "x"), (std::vector<std::string>{"package", "symbols"}));
  EXPECT_EQ(entries(dir / "y"), std::vector<std::string>{"map"});
}

}  // namespace
}  // namespace zeq
