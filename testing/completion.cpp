// Bash completion run in a child bash: the script's function is called as
// bash's completion machinery would call it, and COMPREPLY printed one entry
// a line.
#include "testing/completion.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/program.hpp"

namespace zeq::test {

std::vector<std::string> bash_completions(const std::filesystem::path& script, const std::vector<std::string>& words,
                                          const std::filesystem::path& cwd) {
  // $1 is the script, the rest the words; the function name is read back
  // from what `complete -p` prints for the command ("complete -F NAME CMD").
  static const char* const driver = R"bash(source "$1" || exit 3
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
registration="$(complete -p "$1")" || exit 4
function="${registration#*-F }"
function="${function%% *}"
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)bash";
  std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-c", driver, "bash", script.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto run = run_program(argv, {}, cwd);
  EXPECT_EQ(run.status, 0) << script << ": " << run.err;
  EXPECT_EQ(run.err, "") << script;
  std::vector<std::string> offered;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) offered.push_back(line);
  return offered;
}

std::set<std::string> long_options(std::string_view help) {
  std::set<std::string> options;
  for (auto at = help.find("--"); at != std::string_view::npos; at = help.find("--", at + 2)) {
    auto end = at + 2;
    while (end < help.size() && ((help[end] >= 'a' && help[end] <= 'z') || help[end] == '-')) ++end;
    if (end > at + 2 && help[at + 2] != '-') options.emplace(help.substr(at, end - at));
    at = end - 2;
  }
  return options;
}

std::set<std::string> help_options(const std::string& tool, const std::vector<std::vector<std::string>>& helps) {
  std::set<std::string> options;
  for (const auto& args : helps) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto help = run_program(argv);
    EXPECT_EQ(help.status, 0) << help.err;
    options.merge(long_options(help.out));
  }
  return options;
}

}  // namespace zeq::test
