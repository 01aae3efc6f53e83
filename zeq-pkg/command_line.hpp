// zeq-pkg's command line: the parser of all four commands, in the one file
// that sees the command-line library. It checks the options and hands back
// the chosen command as its plain options record.
#pragma once

#include <expected>
#include <variant>

#include "zeq-pkg/diff.hpp"
#include "zeq-pkg/disasm.hpp"
#include "zeq-pkg/run.hpp"
#include "zeq-pkg/show.hpp"

namespace zeq::pkg {

// The command the user named, with its options.
using CommandOptions = std::variant<ShowOptions, DiffOptions, DisasmOptions, RunOptions>;

// The end of a command line that runs no command: the help or the version was
// printed on standard output (EXIT_OK), or a usage error on standard error
// (EXIT_USAGE).
struct CommandLineExit {
  int status = EXIT_OK;
};

// Parses the command line (argv[0] is the program). Numbers are strict
// decimal (support/decimal.hpp), addresses hexadecimal after "0x" or
// decimal; a usage error is printed as zeq-codegen prints its own, with the
// synopsis of the command being parsed. Standard input ("-") may be named
// once, and --trace only with one package.
std::expected<CommandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv);

// The exit status of a command whose error is reported: diff's trouble, the
// others' failure.
int failure_status(const CommandOptions& command);

}  // namespace zeq::pkg
