// posix_spawn keeps the child's start cheap (no copy of the parent's address
// space) and reports a program that cannot be executed as an error code.
#include "toolchain/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "support/expected.hpp"
#include "toolchain/file.hpp"

extern char** environ;

namespace zeq::toolchain {
namespace {

using linker::tool_error;

// posix_spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  bool has_attributes = false;
  bool has_actions = false;

  ~SpawnSetup() {
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
    if (has_attributes) posix_spawnattr_destroy(&attributes);
  }
};

ElfResult<pid_t> start(const Command& command) {
  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(os_error(rc));
  setup.has_attributes = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(os_error(rc));
  setup.has_actions = true;

  // A blocked or ignored signal in the tool must not leak into the SDK programs:
  // a compiler that cannot be interrupted, or that ignores SIGPIPE or SIGXFSZ
  // (which the tool itself ignores, to report those write failures), misbehaves.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty); rc != 0) return std::unexpected(os_error(rc));
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &defaults); rc != 0)
    return std::unexpected(os_error(rc));
  if (int rc = posix_spawnattr_setflags(&setup.attributes, flags); rc != 0) return std::unexpected(os_error(rc));

  if (command.stdout_fd >= 0) {
    // dup2 onto 1 clears close-on-exec on the copy, so only the copy survives exec.
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, command.stdout_fd, STDOUT_FILENO); rc != 0)
      return std::unexpected(os_error(rc));
  }

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> arguments = command.arguments;  // argv wants mutable strings
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ); rc != 0)
    return std::unexpected(os_error(rc));
  return pid;
}

ElfResult<int> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace

ElfResult<void> run(const Command& command, std::string_view name) {
  ZEQ_TRY_ASSIGN(const pid_t pid, start(command));
  ZEQ_TRY_ASSIGN(const int status, wait_for(pid));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(tool_error(fmt::format("{} exited with {}", name, render_wait_status(status))));
}

std::string signal_name(int signal) {
  // sigabbrev_np: the C library's abbreviation ("KILL"), null for numbers it
  // has no name for (real-time signals among them).
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : std::string();
}

std::string render_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    if (auto name = signal_name(signal); !name.empty()) text += fmt::format(" ({})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status);
    std::string text = fmt::format("stopped (not terminated) by signal: {}", signal);
    if (auto name = signal_name(signal); !name.empty()) text += fmt::format(" ({})", name);
    return text;
  }
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

}  // namespace zeq::toolchain
