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
#include "support/version.hpp"

namespace {

using zeq::pkg::AddCommand;
using zeq::pkg::Command;

// Every command of the tool, in the order the help lists them.
constexpr AddCommand COMMANDS[] = {zeq::pkg::add_show_command, zeq::pkg::add_diff_command,
                                   zeq::pkg::add_disasm_command, zeq::pkg::add_run_command};

constexpr std::string_view TOOL_SYNOPSIS = "zeq-pkg COMMAND [OPTIONS] ...";

// The command the parser entered last, or nullptr.
const Command* parsed_command(const CLI::App& app, std::span<const Command> commands) {
  const Command* found = nullptr;
  for (const CLI::App* parsed : app.get_subcommands())
    for (const Command& command : commands)
      if (command.parser == parsed) found = &command;
  return found;
}

// The usage error format of zeq-codegen, with the synopsis of the command
// being parsed, or the tool's.
int usage_error(const CLI::ParseError& error, const CLI::App& app, std::span<const Command> commands) {
  const Command* command = parsed_command(app, commands);
  std::cerr << "error: " << error.what() << "\n\nUsage: " << (command ? command->synopsis : TOOL_SYNOPSIS)
            << "\n\n"
            << "For more information, try '--help'.\n";
  return zeq::pkg::EXIT_USAGE;
}

void report(const zeq::Error& error) { std::cerr << zeq::format_report(error) << std::flush; }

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

  const Command* command = parsed_command(app, commands);
  const int failed = command ? command->failure_status : zeq::pkg::EXIT_FAILED;
  zeq::pkg::Output out;
  auto output = action(out);
  auto written = out.flush();
  if (!output) {
    report(output.error());
    return failed;
  }
  if (!written) report(written.error());
  if (output->report) report(*output->report);
  return written ? output->status : failed;
}
