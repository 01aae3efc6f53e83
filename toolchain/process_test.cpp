// Child processes: argument vectors reach the program untouched, statuses are
// rendered as the tool prints them, and waiting survives interruptions.
#include "toolchain/process.hpp"

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <optional>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"
#include "toolchain/file.hpp"

namespace zeq::toolchain {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

const fs::path SHELL = "/bin/sh";

// Builds a run of /bin/sh -c script sh arguments. The shell takes the first word after the script
// as $0, so the fixed "sh" fills that place and the given arguments start at $1. Without it the
// first argument would become $0 and be missing from "$@".
Command shell(std::string script, std::vector<std::string> arguments = {}) {
  Command command{SHELL, {"-c", std::move(script), "sh"}};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  return command;
}

TEST(WaitStatus, Rendering) {
  struct Case {
    int status;
    std::string text;
  };
  // These are raw wait words in the Linux layout: the exit code sits in bits 8 to 15, the ending
  // signal in the low seven bits, and 0x80 marks a core dump. So 255 << 8 is exit status 255, and
  // SIGSEGV | 0x80, which is 139, is signal 11 with a core. A real-time signal has no name, so its
  // text stops after the number, which is computed because SIGRTMIN is not a fixed constant in
  // glibc.
  const std::vector<Case> cases = {
      {0 << 8, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGHUP, "signal: 1 (SIGHUP)"},
      {SIGSYS, "signal: 31 (SIGSYS)"},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {SIGRTMIN + 2, "signal: " + std::to_string(SIGRTMIN + 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(render_wait_status(c.status), c.text) << c.status;
}

// The C library's names: signal 29, SIGIO and SIGPOLL on Linux, is SIGPOLL.
TEST(WaitStatus, SignalNames) {
  // Covers signals 1 to 31, then numbers on both sides of that range: 0, -1 and the first
  // real-time signal must give an empty name.
  const std::vector<std::pair<int, std::string_view>> cases = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},
      {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
      {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
      {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},
      {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
      {SIGIO, "SIGPOLL"},   {SIGPWR, "SIGPWR"},
      {SIGSYS, "SIGSYS"},   {0, ""},
      {SIGRTMIN, ""},       {-1, ""},
  };
  for (const auto& [signal, name] : cases) EXPECT_EQ(signal_name(signal), name) << signal;
}

TEST(Run, Outcomes) {
  struct Case {
    std::string name;
    Command command;
    // Empty when the run must succeed; otherwise the complete error, kind and text, that it must
    // return.
    std::optional<linker::ElfError> error;
  };
  ScratchDir dir;
  // The content is a valid script, so this case depends on write_file leaving the execute
  // permission off.
  write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  // Two kinds of failure are told apart here. A program that ran and ended badly gives a tool
  // error carrying the name passed to run, while one that could not be started gives an io error
  // with only the system's message. $$ is the shell's own process id, so the signal ends the very
  // process run waits for and is reported as a signal, not as an exit code.
  const std::vector<Case> cases = {
      {"success", shell("exit 0"), std::nullopt},
      {"exit 1", shell("exit 1"), linker::tool_error("kvsc exited with exit status: 1")},
      {"exit 42", shell("exit 42"), linker::tool_error("kvsc exited with exit status: 42")},
      {"killed", shell("kill -9 $$"), linker::tool_error("kvsc exited with signal: 9 (SIGKILL)")},
      {"terminated", shell("kill -TERM $$"), linker::tool_error("kvsc exited with signal: 15 (SIGTERM)")},
      {"missing program", Command{dir.path() / "missing", {}}, linker::io_error("No such file or directory")},
      {"not executable", Command{dir.path() / "not-executable", {}}, linker::io_error("Permission denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.command, "kvsc");
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Must be an ASSERT: the next line reads error(), which is valid only when the result holds
      // no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error();
    }
  }
}

TEST(Run, ToolDisplayText) {
  // The name is only a label for the message and may contain blanks; the program started is still
  // /bin/sh.
  auto result = run(shell("exit 1"), "kvs-objdump extract");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool failed: kvs-objdump extract exited with exit status: 1");
  EXPECT_TRUE(result.error().causes().empty());
}

// Arguments with blanks, empty strings and glob characters arrive unchanged:
// no shell stands between the tool and the program.
TEST(Run, ArgumentsArriveVerbatim) {
  ScratchDir dir;
  // The command only borrows this descriptor, so file has to stay alive until run returns.
  auto file = create_file(dir.path() / "out");
  ASSERT_TRUE(file.has_value());
  // printf reuses its format for each argument, so every one ends in a bar and the empty string
  // shows up as two bars in a row. "$HOME" stays literal because the shell does not expand the
  // result of an expansion again.
  Command command = shell("printf '%s|' \"$0\" \"$@\"", {"a b", "", "*", "$HOME", "-o"});
  command.stdout_fd = file->get();
  ASSERT_TRUE(run(command, "sh").has_value());
  EXPECT_EQ(read_text(dir.path() / "out"), "sh|a b||*|$HOME|-o|");
}

TEST(Run, StandardOutputGoesToCreatedFile) {
  ScratchDir dir;
  const fs::path out = dir.path() / "out";
  {
    auto file = create_file(out);
    ASSERT_TRUE(file.has_value());
    Command command = shell("echo new");
    command.stdout_fd = file->get();
    ASSERT_TRUE(run(command, "sh").has_value());
  }
  EXPECT_EQ(read_text(out), "new\n");
}

// Product files are only ever new files: an existing file, or a symbolic link
// planted in their place, is neither truncated nor followed. The failure
// names the file.
TEST(Run, CreateFileFailsWithSystemMessage) {
  ScratchDir dir;
  auto missing = create_file(dir.path() / "missing" / "out");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            linker::io_error("create " + (dir.path() / "missing" / "out").string() + ": No such file or directory"));

  write_file(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // Covers a plain file, a link to an existing file and a link to nothing. All three must fail on
  // the name itself, with the same message.
  for (const char* name : {"victim", "link", "dangling"}) {
    SCOPED_TRACE(name);
    auto file = create_file(dir.path() / name);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), linker::io_error("create " + (dir.path() / name).string() + ": File exists"));
  }
  EXPECT_EQ(read_text(dir.path() / "victim"), "keep");
  // Creating through the dangling link would have made its target, so the target's absence shows
  // the link was not followed.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// Without a redirection the child uses the tool's own standard streams,
// environment and working directory.
TEST(Run, InheritsStreamsEnvironmentAndDirectory) {
  ScratchDir dir;
  write_file(dir.path() / "in", "from-stdin\n");
  const ScopedEnv variable("ZEQ_TOOLCHAIN_TEST_VARIABLE", "from-environment");
  const fs::path previous_directory = fs::current_path();
  fs::current_path(dir.path());

  // The test redirects its own descriptors 0 to 2, because those are what the child inherits. The
  // duplicates are the only way back to the original streams.
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  const int in = ::open((dir.path() / "in").c_str(), O_RDONLY);
  const int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Each inherited item leaves its own trace: the line read from standard input and the variable
  // go to standard output, the working directory to standard error.
  auto result = run(shell("read line; echo \"$line\"; echo \"$ZEQ_TOOLCHAIN_TEST_VARIABLE\"; pwd >&2"), "sh");
  // Streams and directory belong to the whole process, so they are put back before any assertion
  // can print a failure or leave the test early.
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  fs::current_path(previous_directory);

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(read_text(dir.path() / "out"), "from-stdin\nfrom-environment\n");
  EXPECT_EQ(read_text(dir.path() / "err"), dir.path().string() + "\n");
}

// An empty handler is needed: SIG_IGN would not interrupt waitpid, and the default action of
// SIGALRM would end the test process.
void ignore_signal(int) {}

// A signal handler installed without SA_RESTART interrupts waitpid repeatedly
// while the child sleeps; the run must still wait for the real end.
TEST(Run, WaitingSurvivesInterruptions) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // Fires after 5000 microseconds and then at the same interval, so roughly 40 signals arrive
  // during the child's 0.2 second sleep.
  itimerval timer{{0, 5000}, {0, 5000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  auto result = run(shell("sleep 0.2; exit 3"), "kvsc");

  // A zero timer disarms it. This comes before the old SIGALRM action is restored, since a late
  // tick under the default action would kill the test.
  itimerval stop{};
  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), linker::tool_error("kvsc exited with exit status: 3"));
}

// Signals blocked or ignored by the tool are not passed on to the programs.
TEST(Run, ChildStartsWithDefaultSignals) {
  // Both the signal mask and ignored signals survive exec, so a child would inherit them unless
  // they are reset when it is started. SIGTERM tests the mask, SIGPIPE and SIGXFSZ the ignored
  // signals.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t previous_mask;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  struct sigaction previous_size {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_size), 0);

  // If the signal had no effect, the shell would go on to the sleep and exit with 0, and the run
  // would wrongly count as a success.
  auto terminated = run(shell("kill -TERM $$; sleep 1"), "kvsc");
  auto piped = run(shell("kill -PIPE $$; sleep 1"), "kvsc");
  auto limited = run(shell("kill -XFSZ $$; sleep 1"), "kvsc");

  ::sigaction(SIGXFSZ, &previous_size, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  // Checked only after the mask and actions are restored, because a failing ASSERT returns at once
  // and would leave them changed for later tests.
  ASSERT_FALSE(terminated.has_value());
  EXPECT_EQ(terminated.error(), linker::tool_error("kvsc exited with signal: 15 (SIGTERM)"));
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error(), linker::tool_error("kvsc exited with signal: 13 (SIGPIPE)"));
  ASSERT_FALSE(limited.has_value());
  // SIGXFSZ dumps core by default; whether one was dumped depends on RLIMIT_CORE.
  EXPECT_EQ(limited.error().kind, linker::ElfErrorKind::Tool);
  EXPECT_TRUE(limited.error().message.starts_with("kvsc exited with signal: 25 (SIGXFSZ)")) << limited.error();
}

}  // namespace
}  // namespace zeq::toolchain
