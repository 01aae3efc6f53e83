// Interruptions: a process signalled with SIGINT, SIGTERM or SIGHUP removes
// what it registered and ends by that signal; deferred signals wait for the
// scope; ignored ones stay ignored. Each case runs in a child process, which
// the signal ends.
#include "support/interruption.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq {
namespace {

using test::ScratchDir;
using test::write_file;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Runs `body` in a child process that exits with 0 if the body returns; the
// child's wait status.
int in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Fails the child (status 3) when a registration is refused.
template <typename T>
T registered(std::expected<T, std::error_code> registration) {
  if (!registration) ::_exit(3);
  return std::move(*registration);
}

TEST(Interruption, RemovesWhatWasRegisteredAndEndsByTheSignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const ScratchDir dir;
    const auto staging = dir / ".key.abc123";
    const auto crowded = dir / "crowded";
    const int status = in_child([&] {
      install_interrupt_cleanup();
      write_file(dir / "temporary", "t");
      auto file = registered(InterruptCleanup::file(dir / "temporary"));
      std::filesystem::create_directory(staging);
      write_file(staging / "kernel.gp", "gp");
      write_file(staging / "kernel.o", "o");
      // kernel.json and record are listed but not made yet.
      auto directory =
          registered(InterruptCleanup::directory(staging, {"kernel.gp", "kernel.o", "kernel.json", "record"}));
      // A directory that holds something unlisted keeps it, and stays.
      std::filesystem::create_directory(crowded);
      write_file(crowded / "listed", "l");
      write_file(crowded / "unlisted", "u");
      auto partly = registered(InterruptCleanup::directory(crowded, {"listed"}));
      // A directory inside the staging directory, registered after it.
      std::filesystem::create_directory(staging / "source");
      write_file(staging / "source" / "runtime.S", "s");
      auto inner = registered(InterruptCleanup::directory(staging / "source", {"runtime.S"}));
      // A registration let go, or one moved from, removes nothing.
      write_file(dir / "renamed", "r");
      { auto released = registered(InterruptCleanup::file(dir / "renamed")); }
      write_file(dir / "moved", "m");
      auto moved = registered(InterruptCleanup::file(dir / "moved"));
      auto into = std::move(moved);
      write_file(dir / "unregistered", "u");
      ::kill(::getpid(), signal);
      ::_exit(4);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"crowded", "renamed", "unregistered"}));
    EXPECT_EQ(names_in(crowded), std::set<std::string>{"unlisted"});
  }
}

// What is done while interruptions are deferred is done whole: the signal is
// handled when the scope ends.
TEST(Interruption, DeferredSignalsWaitForTheScope) {
  const ScratchDir dir;
  const int status = in_child([&] {
    install_interrupt_cleanup();
    write_file(dir / "temporary", "t");
    auto file = registered(InterruptCleanup::file(dir / "temporary"));
    {
      const DeferInterrupts deferred;
      ::kill(::getpid(), SIGTERM);
      write_file(dir / "finished", "the scope ran to its end");
    }
    ::_exit(4);  // not reached
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"finished"});
}

// A signal ignored when the process starts (nohup) stays ignored, and removes nothing.
TEST(Interruption, IgnoredSignalsStayIgnored) {
  const ScratchDir dir;
  const int status = in_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    install_interrupt_cleanup();
    write_file(dir / "temporary", "t");
    auto file = registered(InterruptCleanup::file(dir / "temporary"));
    ::kill(::getpid(), SIGHUP);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"temporary"});
}

// The table has a fixed size and holds names the kernel accepts: more is
// refused as an error, and a refused registration takes no room.
TEST(Interruption, RegistrationsThatDoNotFitAreRefused) {
  const ScratchDir dir;
  auto long_name = InterruptCleanup::file(dir / std::string(5000, 'n'));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), std::errc::filename_too_long);
  std::vector<InterruptCleanup> held;
  for (int i = 0;; ++i) {
    auto cleanup = InterruptCleanup::file(dir / std::to_string(i));
    if (!cleanup) {
      EXPECT_EQ(cleanup.error(), std::errc::no_buffer_space);
      EXPECT_GE(i, 16) << "room for a staging directory and a build's outputs";
      break;
    }
    held.push_back(std::move(*cleanup));
  }
  auto staging = InterruptCleanup::directory(dir / "staging", {"a", "b"});
  EXPECT_FALSE(staging.has_value());
  held.pop_back();
  held.pop_back();
  held.pop_back();
  EXPECT_TRUE(InterruptCleanup::directory(dir / "staging", {"a", "b"}).has_value());
}

}  // namespace
}  // namespace zeq
