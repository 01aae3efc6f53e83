// What zeq-pkg's commands share: their exit statuses and how a command ends.
// Each command takes a plain record of its options (command_line.hpp fills
// it) and writes its text to the output as it goes; those that take several
// packages run once per package.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

// One package of a command that takes several (show, disasm, run): the
// argument that names it, and the text that goes before its output, which
// tells it apart from the others' (see main.cpp; empty for one package). The
// command writes `lead` just before the package's output, and not at all
// when it fails before writing any. `depth` is how deeply its JSON document
// is nested: 1 as an element of the array of several packages' documents
// (json.hpp's layout: indented by two more spaces, no final newline).
struct PackageTurn {
  std::string_view argument;
  std::string_view lead;
  std::size_t depth = 0;
};

}  // namespace zeq::pkg
