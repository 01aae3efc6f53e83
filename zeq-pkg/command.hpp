// How zeq-pkg's commands plug into its command line: each command adds its own
// subcommand to the parser and, when the user names it, leaves behind the
// action that main runs. Adding a command is one AddCommand function and one
// entry in main's table.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "support/error.hpp"
#include "zeq-pkg/output.hpp"

namespace zeq::pkg {

// Exit statuses: success; a bad or unreadable package, a tile that did not
// park (run), packages that differ (diff); a usage error, and diff's trouble
// (a package it cannot read), as cmp and diff report it.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_TROUBLE = 2;

// How a command ended once its text was written: the exit status, and an
// error report for standard error when the command ran but its subject
// failed (zeq-pkg run of a tile that did not park).
struct CommandOutput {
  int status = EXIT_OK;
  std::optional<Error> report = std::nullopt;
};

// A command's work once its arguments are parsed: it writes its text to the
// output as it goes. An error is reported on standard error in the tools'
// report format, with the command's failure status.
using Action = std::function<std::expected<CommandOutput, Error>(Output& out)>;

// A command as attached to the parser: its subcommand, the synopsis that a
// usage error of this command prints ("zeq-pkg show PACKAGE [--tile N] [--json]"),
// and the exit status of an error.
struct Command {
  CLI::App* parser = nullptr;
  std::string synopsis;
  int failure_status = EXIT_FAILED;
};

// Adds one command to `app`. Parsing a command line that names it sets
// `action` (through the subcommand's callback).
using AddCommand = Command (*)(CLI::App& app, Action& action);

}  // namespace zeq::pkg
