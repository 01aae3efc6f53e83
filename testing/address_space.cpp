// Runs under a limit of address space, through the shell's ulimit.
#include "testing/address_space.hpp"

namespace zeq::test {

ProgramRun run_limited(std::size_t kib, const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::filesystem::path& cwd) {
  // After `sh -c` and its script, the next word becomes $0 and the rest "$@", so the limit travels
  // as $0 and never mixes with the program's arguments. If ulimit fails, && keeps the program from
  // running unlimited.
  std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\" >/dev/null",
                                      std::to_string(kib)};
  limited.insert(limited.end(), argv.begin(), argv.end());
  return run_program(limited, env, cwd);
}

std::size_t startup_floor(const std::string& program) {
  // The limit goes 1024, 1088, 1152 and so on; 1048576 (1 GiB) ends the search and is returned
  // without being tried.
  std::size_t kib = 1024;
  while (kib < (std::size_t{1} << 20) && run_limited(kib, {program, "--version"}).status != 0) kib += 64;
  return kib;
}

std::vector<LimitedRun> limit_ladder(const std::vector<std::string>& argv, std::size_t from, std::size_t to,
                                     std::size_t step, const EnvChanges& env, const std::filesystem::path& cwd) {
  std::vector<LimitedRun> runs;
  // `step` must be above zero, or the limit never rises.
  for (std::size_t kib = from; kib <= to; kib += step) {
    runs.push_back({kib, run_limited(kib, argv, env, cwd)});
    if (runs.back().run.status == 0) break;
  }
  return runs;
}

}  // namespace zeq::test
