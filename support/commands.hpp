// The command line of a tool with commands (zeq-pkg COMMAND, zeq-cache
// COMMAND) through CLI11, set up and parsed one way: the help says
// "command" where the library says "subcommand", help and version print and
// end with status 0, and a usage error goes through the reporter
// (support/report.hpp) with the synopsis of the command it concerns, status 2.
// Header-only, for the programs that link CLI11.
#pragma once

#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/report.hpp"
#include "support/version.hpp"

namespace zeq {

// A command as attached to the parser, with the synopsis that a usage error
// of this command prints.
struct Subcommand {
  CLI::App* parser = nullptr;
  std::string_view synopsis;
};

// The tool and its commands as the help and the errors name them.
struct CommandTool {
  std::string_view name;           // "zeq-pkg"
  std::string_view synopsis;       // "zeq-pkg COMMAND [OPTIONS] ..."
  std::string_view command_names;  // "show, diff, disasm or run"
};

inline constexpr int COMMAND_LINE_OK = 0;
inline constexpr int COMMAND_LINE_USAGE = 2;

// The tool's parser: --version, exactly one command, "COMMAND" in the help.
inline void set_up_commands(CLI::App& app, const CommandTool& tool) {
  app.set_version_flag("-V,--version", std::string(tool.name) + " " + std::string(VERSION));
  app.require_subcommand(1);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
}

// The command the parser entered last, or nullptr.
inline const Subcommand* parsed_command(const CLI::App& app, std::span<const Subcommand> commands) {
  const Subcommand* found = nullptr;
  for (const CLI::App* parsed : app.get_subcommands())
    for (const Subcommand& command : commands)
      if (command.parser == parsed) found = &command;
  return found;
}

// Reports a usage error with `synopsis`; the status to end with.
inline int usage_error(std::string_view message, std::string_view synopsis) {
  report_usage_error(message, synopsis);
  return COMMAND_LINE_USAGE;
}

// Parses the command line. The chosen command; or, once help or the version
// is printed or a usage error reported, the status to end with. `commands`
// are listed in the help in their order, under "Commands".
inline std::expected<const Subcommand*, int> parse_commands(CLI::App& app, const CommandTool& tool,
                                                            std::span<const Subcommand> commands, int argc,
                                                            const char* const* argv) {
  for (const Subcommand& command : commands) command.parser->group("Commands");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error, std::cout, std::cerr);
      return std::unexpected(COMMAND_LINE_OK);
    }
    const Subcommand* command = parsed_command(app, commands);
    // Without a command, the only requirement left unmet is the command: what
    // the library would call "A subcommand is required" names the first word
    // that is not an option, or says there is none.
    if (!command && dynamic_cast<const CLI::RequiredError*>(&error)) {
      for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-')
          return std::unexpected(
              usage_error(fmt::format("unknown command {} ({})", argv[i], tool.command_names), tool.synopsis));
      return std::unexpected(usage_error(fmt::format("a command is required ({})", tool.command_names), tool.synopsis));
    }
    return std::unexpected(usage_error(error.what(), command ? command->synopsis : tool.synopsis));
  }
  // require_subcommand(1): exactly one of them was parsed.
  return parsed_command(app, commands);
}

}  // namespace zeq
