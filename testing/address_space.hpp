// Running a tool under a limit of address space (RLIMIT_AS, as the shell's
// `ulimit -v` sets it), to see what it does when memory runs out at any point
// of its work. Below some limit the kernel cannot even load the program (it
// dies of SIGSEGV before main) or the C library cannot set itself up; that
// floor is found from the program's --version, and the limits tried start
// there. AddressSanitizer reserves terabytes of address space, so the
// sanitized build cannot run any of this (ADDRESS_SPACE_LIMITS).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/program.hpp"

namespace zeq::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ADDRESS_SPACE_LIMITS = false;
#else
inline constexpr bool ADDRESS_SPACE_LIMITS = true;
#endif

// argv (argv[0] is the program) under a limit of `kib` KiB of address space,
// with standard output sent to /dev/null.
ProgramRun run_limited(std::size_t kib, const std::vector<std::string>& argv, const EnvChanges& env = {},
                       const std::filesystem::path& cwd = {});

// The lowest limit, in KiB and in steps of 64, under which `program
// --version` exits with 0: where its own work starts to run.
std::size_t startup_floor(const std::string& program);

// One run of a ladder.
struct LimitedRun {
  std::size_t kib = 0;
  ProgramRun run;
};

// argv under each limit from `from` KiB up, `step` KiB apart, until it exits
// with 0 or `to` is passed; the runs in that order.
std::vector<LimitedRun> limit_ladder(const std::vector<std::string>& argv, std::size_t from, std::size_t to,
                                     std::size_t step, const EnvChanges& env = {},
                                     const std::filesystem::path& cwd = {});

}  // namespace zeq::test
