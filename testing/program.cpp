// Output is captured in memory files rather than pipes, so a child that
// writes a lot never blocks on a parent that only reads after the wait.
#include "testing/program.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "support/unique_fd.hpp"

extern char** environ;

namespace zeq::test {
namespace {

// Reads from offset 0 with pread because the child's descriptors share the file offset, which its
// writes leave at the end; a plain read would find nothing. A read error ends the text like end of
// file does.
std::string read_all(int fd) {
  std::string text;
  char buffer[1 << 14];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first '=', so "A=b=c" is the variable A with the value "b=c". An entry without
    // '=' is dropped.
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The result borrows the strings' buffers, so `strings` must stay alive and unchanged while it is
// used. The closing null is the end mark that posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& cwd) {
  ProgramRun run;
  if (argv.empty()) {
    ADD_FAILURE() << "run_program needs a program";
    return run;
  }
  // Close-on-exec keeps the memory files' own descriptors out of the program; the copies that dup2
  // makes on 1 and 2 do not carry the flag and stay open.
  const UniqueFd out(::memfd_create("zeq-test-stdout", MFD_CLOEXEC));
  const UniqueFd err(::memfd_create("zeq-test-stderr", MFD_CLOEXEC));
  if (!out || !err) {
    ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = merged_environment(env);
  auto argp = pointers(arguments);
  auto envp = pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // The file actions run before the program is executed, so a relative argv[0] is looked up from
  // `cwd` when one is given.
  const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return run;
  }
  int status = 0;
  // A signal may interrupt the wait, which is then repeated. The output is read only after it,
  // when the program has ended.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return run;
    }
  }
  // An exit with 3 gives status 3 and signal 0; a kill by SIGKILL leaves status at -1 and sets
  // signal to 9.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = read_all(out.get());
  run.err = read_all(err.get());
  return run;
}

// Both pager variables are set so that no inherited value can start an interactive pager.
ProgramRun render_man_page(const std::filesystem::path& page) {
  return run_program({"/usr/bin/man", "--warnings", "-l", page.string()},
                     {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}});
}

}  // namespace zeq::test
