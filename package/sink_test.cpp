// FileSink: complete writes over pipes and files, and the system's error.
#include "package/sink.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::package {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return bytes;
}

std::vector<std::uint8_t> drain(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

TEST(FileSink, WritesEverythingToAFile) {
  const test::ScratchDir dir;
  const auto path = dir / "sink.bin";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  FileSink sink(fd.get());
  const auto first = pattern(3 << 20);
  ASSERT_TRUE(sink.write(first).has_value());
  ASSERT_TRUE(sink.write({}).has_value());
  ASSERT_TRUE(sink.write(std::span(first).first(5)).has_value());
  fd.reset();
  const auto back = test::read_bytes(path);
  ASSERT_EQ(back.size(), first.size() + 5);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), back.begin()));
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 5, back.begin() + first.size()));
}

extern "C" void ignore_signal(int) {}

// A pipe takes far less than the write at once, and a timer keeps interrupting
// the blocked writer: the sink must resume after partial writes and EINTR.
TEST(FileSink, ResumesAfterPartialWritesAndInterruptions) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted writes return early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);

  // The reader must not take the signals, so that they land on the writer.
  sigset_t alarm_only, old_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
  std::vector<std::uint8_t> received;
  std::thread reader([&] { received = drain(fds[0]); });
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  itimerval timer{{0, 200}, {0, 200}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const auto bytes = pattern(16 << 20);
  FileSink sink(fds[1]);
  auto result = sink.write(bytes);
  itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Take any alarm still pending before the default action (which ends the process) returns.
  pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
  const timespec no_wait{};
  while (::sigtimedwait(&alarm_only, nullptr, &no_wait) == SIGALRM) {
  }
  ::sigaction(SIGALRM, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(received == bytes);
}

TEST(FileSink, ReportsTheSystemError) {
  const std::uint8_t byte = 0;
  const auto bad = FileSink(-1).write({&byte, 1});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(bad.error().message(), "Bad file descriptor");
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "/dev/full is not available";
  const auto no_space = FileSink(full.get()).write({&byte, 1});
  ASSERT_FALSE(no_space.has_value());
  EXPECT_EQ(no_space.error(), std::errc::no_space_on_device);
  EXPECT_EQ(no_space.error().message(), "No space left on device");
}

}  // namespace
}  // namespace zeq::package
