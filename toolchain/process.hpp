// Child processes for the SDK programs: started directly with an argument
// vector (never through a shell), waited for, and their end reported the way
// the rest of the tool prints process statuses.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"
#include "support/unique_fd.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// One program run. Standard input, standard error, the environment and the
// working directory are always the tool's own.
struct Command {
  std::filesystem::path program;
  // argv[1..]; argv[0] is the program path.
  std::vector<std::string> arguments;
  // When >= 0, the child's standard output; the caller keeps ownership.
  // Otherwise the child writes to the tool's own standard output.
  int stdout_fd = -1;
};

// Starts the command, waits for it and succeeds when it exits with status 0.
// A start or wait failure is Io; any other end is Tool with
// "{name} exited with {status}".
ElfResult<void> run(const Command& command, std::string_view name);

// How run renders a process status in its message, used by tests.

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
// for a status word as returned by waitpid.
std::string render_wait_status(int status);

// "SIGHUP" .. "SIGSYS"; empty for a number without a name.
std::string signal_name(int signal);

}  // namespace zeq::toolchain
