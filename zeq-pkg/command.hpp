// What zeq-pkg's commands share: their exit statuses and how a command ends.
// Each command takes a plain record of its options (command_line.hpp fills
// it) and writes its text to the output as it goes.
#pragma once

#include <optional>

#include "support/error.hpp"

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
// failed (zeq-pkg run of a tile that did not park). A command that fails
// returns its error instead, which is reported on standard error in the
// tools' report format, with the command's failure status.
struct CommandOutput {
  int status = EXIT_OK;
  std::optional<Error> report = std::nullopt;
};

}  // namespace zeq::pkg
