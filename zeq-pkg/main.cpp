// zeq-pkg: look inside ZEQ21 packages. Parses the command line, runs the named
// command and prints its output, or the error report in zeq-codegen's format.
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "zeq-pkg/command.hpp"
#include "zeq-pkg/diff.hpp"
#include "zeq-pkg/disasm.hpp"
#include "zeq-pkg/run.hpp"
#include "zeq-pkg/show.hpp"
#include "support/output_file.hpp"
#include "support/version.hpp"

namespace {

using zeq::pkg::AddCommand;
using zeq::pkg::Command;

// Every command of the tool, in the order the help lists them.
constexpr AddCommand COMMANDS[] = {zeq::pkg::add_show_command, zeq::pkg::add_diff_command,
                                   zeq::pkg::add_disasm_command, zeq::pkg::add_run_command};

constexpr std::string_view TOOL_SYNOPSIS = "zeq-pkg COMMAND [OPTIONS] ...";

// The usage error format of zeq-codegen, with the synopsis of the command
// being parsed (the last one CLI11 entered), or the tool's.
int usage_error(const CLI::ParseError& error, const CLI::App& app, std::span<const Command> commands) {
  std::string synopsis(TOOL_SYNOPSIS);
  for (const CLI::App* parsed : app.get_subcommands())
    for (const Command& command : commands)
      if (command.parser == parsed) synopsis = command.synopsis;
  std::cerr << "error: " << error.what() << "\n\nUsage: " << synopsis << "\n\n"
            << "For more information, try '--help'.\n";
  return zeq::pkg::EXIT_USAGE;
}

int print(const std::string& text) {
  auto written = zeq::write_standard_output(text);
  if (written) return zeq::pkg::EXIT_OK;
  std::cerr << zeq::format_report(written.error()) << std::flush;
  return zeq::pkg::EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Look inside ZEQ21 packages (.zeqexe): print one, compare two, disassemble or run one",
               "zeq-pkg"};
  app.set_version_flag("-V,--version", "zeq-pkg " + std::string(zeq::VERSION));
  app.require_subcommand(1);
  zeq::pkg::Action action;
  std::vector<Command> commands;
  for (AddCommand add : COMMANDS) commands.push_back(add(app, action));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error, std::cout, std::cerr);
      return zeq::pkg::EXIT_OK;
    }
    return usage_error(error, app, commands);
  }

  auto output = action();
  if (!output) {
    std::cerr << zeq::format_report(output.error()) << std::flush;
    return zeq::pkg::EXIT_FAILED;
  }
  const int printed = print(output->text);
  if (output->report) std::cerr << zeq::format_report(*output->report) << std::flush;
  return printed != zeq::pkg::EXIT_OK ? printed : output->status;
}
