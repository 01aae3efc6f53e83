// Runs a program as a child process, the way a user's shell would, and
// captures how it ended and what it wrote.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zeq::test {

struct ProgramRun {
  int status = -1;  // exit status; -1 when the program did not exit normally
  int signal = 0;   // the terminating signal, 0 when it exited
  std::string out;  // standard output
  std::string err;  // standard error
};

// Environment changes on top of the test's own environment: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// argv[0] is the program's path (no search). Standard input is /dev/null; the
// working directory is the test's unless `cwd` names another. A program that
// cannot be started fails the test and returns status -1.
ProgramRun run_program(const std::vector<std::string>& argv, const EnvChanges& env = {},
                       const std::filesystem::path& cwd = {});

// A manual page (plain or gzipped) as a reader sees it on an 80-column UTF-8
// terminal: man --warnings, with no pager, so that a warning shows on
// standard error.
ProgramRun render_man_page(const std::filesystem::path& page);

}  // namespace zeq::test
