// zeq-cache's command line: the parser of its five commands, in the one file
// that sees the command-line library. It checks the options and hands back
// the chosen command as its plain options record.
#pragma once

#include <expected>
#include <variant>

#include "zeq-cache/commands.hpp"

namespace zeq::cache {

using CommandOptions = std::variant<ShowOptions, ListOptions, VerifyOptions, TrimOptions, ClearOptions>;

// The end of a command line that runs no command: the help or the version was
// printed on standard output (EXIT_OK), or a usage error on standard error
// (EXIT_USAGE), as zeq-pkg prints its own.
struct CommandLineExit {
  int status = EXIT_OK;
};

// Parses the command line (argv[0] is the program). SIZE and AGE are read by
// parse_size and parse_age (trim.hpp).
std::expected<CommandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace zeq::cache
