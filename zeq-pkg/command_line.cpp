// zeq-pkg's command line through CLI11. The library's own integer conversion
// would take "010" as octal and "0x10" as hexadecimal, so every number is
// taken as text and read by the strict decimal reader.
#include "zeq-pkg/command_line.hpp"

#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/decimal.hpp"
#include "support/version.hpp"

namespace zeq::pkg {
namespace {

constexpr std::string_view TOOL_SYNOPSIS = "zeq-pkg COMMAND [OPTIONS] ...";

// A command as attached to the parser, with the synopsis that a usage error
// of this command prints.
struct Subcommand {
  CLI::App* parser = nullptr;
  std::string_view synopsis;
};

// A decimal option whose value must lie in [minimum, max of T]; `set` takes
// it once the line is checked. `range` is the message's "from 1 to N" part,
// or empty for "an unsigned 32-bit decimal number".
template <typename T>
CLI::Option* add_decimal_option(CLI::App& command, const std::string& name, T minimum,
                                std::function<void(T)> set, const std::string& description) {
  return command
      .add_option_function<std::string>(
          name, [set = std::move(set)](const std::string& value) { set(*parse_decimal<T>(value)); }, description)
      ->type_name("N")
      ->check(CLI::Validator(
          [minimum](std::string& value) -> std::string {
            const auto number = parse_decimal<T>(value);
            if (number && *number >= minimum) return {};
            if (minimum == 0) return "N must be an unsigned 32-bit decimal number: " + value;
            return fmt::format("N must be a decimal number from {} to {}: {}", minimum,
                               std::numeric_limits<T>::max(), value);
          },
          "", "DECIMAL"));
}

CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint32_t>& tile, const std::string& description) {
  return add_decimal_option<std::uint32_t>(
      command, "--tile", 0, [&tile](std::uint32_t value) { tile = value; }, description);
}

Subcommand add_show(CLI::App& app, ShowOptions& options) {
  CLI::App* show = app.add_subcommand("show", "Print the header, bindings, entry points and a tile's segments");
  show->add_option("PACKAGE", options.package, "The `.zeqexe` package to read")->required()->type_name("");
  add_tile_option(*show, options.tile, "Physical tile whose segment table to print (default: the first)");
  show->add_flag("--json", options.json, "Print the whole model as one JSON document");
  return {show, "zeq-pkg show PACKAGE [--tile N] [--json]"};
}

Subcommand add_diff(CLI::App& app, DiffOptions& options) {
  CLI::App* diff =
      app.add_subcommand("diff", "Print what differs between two packages; status 1 when they differ, 2 on trouble");
  diff->add_option("A", options.a, "The first package")->required()->type_name("");
  diff->add_option("B", options.b, "The second package")->required()->type_name("");
  diff->add_flag("--json", options.json, "Print the differences as one JSON document");
  return {diff, "zeq-pkg diff A B [--json]"};
}

Subcommand add_disasm(CLI::App& app, DisasmOptions& options) {
  CLI::App* disasm = app.add_subcommand("disasm", "Disassemble a tile's code segments, one line per word");
  disasm->add_option("PACKAGE", options.package, "The `.zeqexe` package to read")->required()->type_name("");
  add_tile_option(*disasm, options.tile, "Physical tile to disassemble (default: the first)");
  disasm->add_flag_callback(
      "--all", [&options] { options.segments = Segments::All; }, "List every segment, not only the executable ones");
  return {disasm, "zeq-pkg disasm PACKAGE [--tile N] [--all]"};
}

Subcommand add_run(CLI::App& app, RunOptions& options) {
  CLI::App* run =
      app.add_subcommand("run", "Run the package's tiles on the emulator; status 1 unless every tile parks");
  run->add_option("PACKAGE", options.package, "The `.zeqexe` package to run")->required()->type_name("");
  CLI::Option* tile = add_tile_option(*run, options.tile, "Run only this physical tile");
  add_decimal_option<std::uint64_t>(
      *run, "--max-steps", 1, [&options](std::uint64_t value) { options.max_steps = value; },
      fmt::format("Instructions each tile may execute (default {})", emulator::DEFAULT_MAX_STEPS));
  options.jobs = default_jobs();
  add_decimal_option<std::uint32_t>(
      *run, "--jobs", 1, [&options](std::uint32_t value) { options.jobs = value; },
      "Threads running tiles (default: the number of cores)");
  CLI::Option* trace =
      run->add_flag("--trace", options.trace, "Print each executed instruction and what it changed (needs --tile)");
  trace->needs(tile);
  run->add_flag("--json", options.json, "Print the tiles' end states and the outputs as one JSON document")
      ->excludes(trace);
  return {run, "zeq-pkg run PACKAGE [--tile N] [--max-steps N] [--jobs N] [--trace] [--json]"};
}

// The command the parser entered last, or nullptr.
const Subcommand* parsed_command(const CLI::App& app, std::span<const Subcommand> commands) {
  const Subcommand* found = nullptr;
  for (const CLI::App* parsed : app.get_subcommands())
    for (const Subcommand& command : commands)
      if (command.parser == parsed) found = &command;
  return found;
}

}  // namespace

std::expected<CommandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Look inside ZEQ21 packages (.zeqexe): print one, compare two, disassemble or run one", "zeq-pkg"};
  app.set_version_flag("-V,--version", "zeq-pkg " + std::string(VERSION));
  app.require_subcommand(1);
  ShowOptions show;
  DiffOptions diff;
  DisasmOptions disasm;
  RunOptions run;
  // In the order the help lists them.
  const Subcommand commands[] = {add_show(app, show), add_diff(app, diff), add_disasm(app, disasm),
                                 add_run(app, run)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error, std::cout, std::cerr);
      return std::unexpected(CommandLineExit{EXIT_OK});
    }
    const Subcommand* command = parsed_command(app, commands);
    std::cerr << "error: " << error.what() << "\n\nUsage: " << (command ? command->synopsis : TOOL_SYNOPSIS)
              << "\n\n"
              << "For more information, try '--help'.\n";
    return std::unexpected(CommandLineExit{EXIT_USAGE});
  }

  // require_subcommand(1): exactly one of them was parsed.
  const CLI::App* chosen = parsed_command(app, commands)->parser;
  if (chosen == commands[0].parser) return show;
  if (chosen == commands[1].parser) return diff;
  if (chosen == commands[2].parser) return disasm;
  return run;
}

int failure_status(const CommandOptions& command) {
  return std::holds_alternative<DiffOptions>(command) ? EXIT_TROUBLE : EXIT_FAILED;
}

}  // namespace zeq::pkg
