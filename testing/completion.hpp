// Runs a tool's bash completion as bash runs it on a Tab, so that a test can
// check what it offers without an interactive shell.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::test {

// Sources `script` in a bash without start-up files, sets COMP_WORDS,
// COMP_CWORD, COMP_LINE and COMP_POINT for `words` (the command line split
// as bash splits it; the last word is the one being completed, "" for a new
// one), calls the function that the script registered with `complete -F` for
// words[0], in `cwd` when given, and returns COMPREPLY in its order. A script
// that does not source or register a function fails the test.
std::vector<std::string> bash_completions(const std::filesystem::path& script, const std::vector<std::string>& words,
                                          const std::filesystem::path& cwd = {});

// The long options ("--name") that a --help text names, each once.
std::set<std::string> long_options(std::string_view help);

// The long options that `tool`'s --help texts name together: one run of the
// tool for each argument list of `helps` ({"--help"}, {"show", "--help"},
// ...), each of which must succeed.
std::set<std::string> help_options(const std::string& tool, const std::vector<std::vector<std::string>>& helps);

}  // namespace zeq::test
