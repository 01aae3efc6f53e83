// zeq-pkg's command line through CLI11. The library's own integer conversion
// would take "010" as octal and "0x10" as hexadecimal, so every number is
// taken as text and read by the strict decimal reader, and an address by the
// reader of addresses below. The library's texts call a command a
// "subcommand"; the help and the errors here say "command" throughout.
#include "zeq-pkg/command_line.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/commands.hpp"
#include "support/decimal.hpp"

namespace zeq::pkg {
namespace {

// These synopses are written out by hand, so an option added to or taken from one of the add_
// functions below has to be changed here too. Each command's text travels in its Subcommand and
// comes back with the errors found after parsing.
constexpr std::string_view TOOL_SYNOPSIS = "zeq-pkg COMMAND [OPTIONS] ...";
constexpr std::string_view SHOW_SYNOPSIS = "zeq-pkg show PACKAGE... [--tile N] [--json]";
constexpr std::string_view DIFF_SYNOPSIS = "zeq-pkg diff A B [--json]";
constexpr std::string_view DISASM_SYNOPSIS =
    "zeq-pkg disasm PACKAGE... [--tile N] [--all] [--start-address A] [--stop-address B] [--symbols FILE]";
constexpr std::string_view RUN_SYNOPSIS =
    "zeq-pkg run PACKAGE... [--tile N] [--max-steps N] [--jobs N] [--trace] [--json] [--symbols FILE]";

// The last field names the commands in prose and has to keep step with the `commands` array in
// parse_command_line.
constexpr CommandTool TOOL{"zeq-pkg", TOOL_SYNOPSIS, "show, diff, disasm or run"};

// An address as objdump's --start-address takes one: hexadecimal after "0x"
// (or "0X"), decimal otherwise; digits only, at most 64 bits.
std::optional<std::uint64_t> parse_address(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return parse_decimal<std::uint64_t>(text);
  const std::string_view digits = text.substr(2);
  // Refuses a bare "0x". The test for empty comes first because front() needs a character, and the
  // cast is there because isxdigit is undefined for a negative char.
  if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits.front()))) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  // Both tests are needed: "0x12g" converts without an error but stops at the g, short of `end`,
  // while "0x10000000000000000" (2^64) consumes every digit and reports out of range. "0x1f"
  // passes both and gives 31.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// An address option named `name` whose value is called `value_name` (A, B).
CLI::Option* add_address_option(CLI::App& command, const std::string& name, const std::string& value_name,
                                std::optional<std::uint64_t>& address, const std::string& description) {
  // CLI11 runs the check before the callback, so the callback may dereference parse_address
  // without testing it again. It writes through a reference, so `address` must outlive the parse;
  // when the option is absent the callback does not run and `address` stays empty.
  return command
      .add_option_function<std::string>(
          name, [&address](const std::string& value) { address = *parse_address(value); }, description)
      ->type_name(value_name)
      ->check(CLI::Validator(
          [value_name](std::string& value) -> std::string {
            // To CLI11 an empty string from a validator means the value is accepted; other text is
            // the error message.
            if (parse_address(value)) return {};
            return value_name + " must be an address, hexadecimal after 0x or decimal, below 2^64: " + value;
          },
          "", "ADDRESS"));
}

// A decimal option whose value must lie in [minimum, max of T]; `set` takes
// it once the line is checked. `range` is the message's "from 1 to N" part,
// or empty for "an unsigned 32-bit decimal number".
template <typename T>
CLI::Option* add_decimal_option(CLI::App& command, const std::string& name, T minimum, std::function<void(T)> set,
                                const std::string& description) {
  // Works in the same two steps as add_address_option: the check refuses text that does not parse
  // or lies below `minimum`, and only then does the callback parse it again and hand the number to
  // `set`. Whatever `set` captures by reference must outlive the parse.
  return command
      .add_option_function<std::string>(
          name, [set = std::move(set)](const std::string& value) { set(*parse_decimal<T>(value)); }, description)
      ->type_name("N")
      ->check(CLI::Validator(
          [minimum](std::string& value) -> std::string {
            const auto number = parse_decimal<T>(value);
            if (number && *number >= minimum) return {};
            // The text says 32 bits whatever T is, which fits --tile, the one option here with a
            // minimum of 0. A 64-bit option starting at 0 would need its own wording.
            if (minimum == 0) return "N must be an unsigned 32-bit decimal number: " + value;
            // The upper bound comes from T, so "--jobs 0" reports "N must be a decimal number from
            // 1 to 4294967295: 0".
            return fmt::format("N must be a decimal number from {} to {}: {}", minimum, std::numeric_limits<T>::max(),
                               value);
          },
          "", "DECIMAL"));
}

// `tile` stays empty unless the option is given, which keeps "--tile 0" distinct from no choice at
// all. The option is returned so that add_run can make --trace depend on it.
CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint32_t>& tile, const std::string& description) {
  return add_decimal_option<std::uint32_t>(
      command, "--tile", 0, [&tile](std::uint32_t value) { tile = value; }, description);
}

// --symbols FILE of disasm and run.
void add_symbols_option(CLI::App& command, std::optional<std::string>& file, const std::string& description) {
  // Only an empty name is refused here; opening the file is not attempted while the line is
  // parsed.
  command
      .add_option_function<std::string>(
          "--symbols", [&file](const std::string& value) { file = value; }, description)
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string { return value.empty() ? "must not be empty" : std::string(); }, "",
          "NONEMPTY"));
}

// The PACKAGE... arguments of show, disasm and run.
void add_packages(CLI::App& command, std::vector<std::string>& packages, const std::string& description) {
  command.add_option("PACKAGE", packages, description + "; - reads standard input")->required()->type_name("");
}

// Binds the parser to `options` by reference: the record is filled during the parse, so it must
// stay in place until then. The other add_ functions do the same.
Subcommand add_show(CLI::App& app, ShowOptions& options) {
  CLI::App* show = app.add_subcommand("show", "Print the header, bindings, entry points and a tile's segments");
  add_packages(*show, options.packages, "The `.zeqexe` packages to read, one after another");
  add_tile_option(*show, options.tile, "Physical tile whose segment table to print (default: the first)");
  show->add_flag("--json", options.json,
                 "Print the whole model as one JSON document (an array of them for several packages)");
  return {show, SHOW_SYNOPSIS};
}

Subcommand add_diff(CLI::App& app, DiffOptions& options) {
  CLI::App* diff =
      app.add_subcommand("diff", "Print what differs between two packages; status 1 when they differ, 2 on trouble");
  diff->add_option("A", options.a, "The first package; - reads standard input")->required()->type_name("");
  diff->add_option("B", options.b, "The second package; - reads standard input")->required()->type_name("");
  diff->add_flag("--json", options.json, "Print the differences as one JSON document");
  return {diff, DIFF_SYNOPSIS};
}

// The two addresses are kept outside `options` because they are checked as a pair: check_disasm
// turns them into a range once the whole line is read.
Subcommand add_disasm(CLI::App& app, DisasmOptions& options, std::optional<std::uint64_t>& start,
                      std::optional<std::uint64_t>& stop) {
  CLI::App* disasm = app.add_subcommand("disasm", "Disassemble a tile's code segments, one line per word");
  add_packages(*disasm, options.packages, "The `.zeqexe` packages to read, one after another");
  add_tile_option(*disasm, options.tile, "Physical tile to disassemble (default: the first)");
  disasm->add_flag_callback(
      "--all", [&options] { options.segments = Segments::All; }, "List every segment, not only the executable ones");
  add_address_option(*disasm, "--start-address", "A", start,
                     "List only the words at addresses from A on (0x for hexadecimal)");
  add_address_option(*disasm, "--stop-address", "B", stop,
                     "List only the words at addresses below B (0x for hexadecimal)");
  add_symbols_option(*disasm, options.symbols_file,
                     "Name the code by the symbols in FILE (zeq-codegen --symbols): <name>: lines and <name+0xoff> "
                     "after addresses");
  return {disasm, DISASM_SYNOPSIS};
}

Subcommand add_run(CLI::App& app, RunOptions& options) {
  CLI::App* run =
      app.add_subcommand("run", "Run the package's tiles on the emulator; status 1 unless every tile parks");
  add_packages(*run, options.packages, "The `.zeqexe` packages to run, one after another");
  CLI::Option* tile = add_tile_option(*run, options.tile, "Run only this physical tile");
  add_decimal_option<std::uint64_t>(
      *run, "--max-steps", 1, [&options](std::uint64_t value) { options.max_steps = value; },
      fmt::format("Instructions each tile may execute (default {})", emulator::DEFAULT_MAX_STEPS));
  // Set before the parse, so that the --jobs callback overwrites it only when the option is given.
  options.jobs = default_jobs();
  add_decimal_option<std::uint32_t>(
      *run, "--jobs", 1, [&options](std::uint32_t value) { options.jobs = value; },
      "At most N threads running tiles (default: the number of cores it may use)");
  CLI::Option* trace = run->add_flag(
      "--trace", options.trace, "Print each executed instruction and what it changed (needs --tile and one package)");
  // The parser enforces the --tile half of the rule; the one-package half depends on the number of
  // arguments and is left to check_run.
  trace->needs(tile);
  run->add_flag("--json", options.json,
                "Print the tiles' end states and the outputs as one JSON document (an array of them for several "
                "packages)")
      ->excludes(trace);
  add_symbols_option(*run, options.symbols_file,
                     "Name the code by the symbols in FILE (zeq-codegen --symbols): in the trace, and the pc in "
                     "--json");
  return {run, RUN_SYNOPSIS};
}

// Standard input is one stream: a second "-" would find it read.
bool reads_standard_input_twice(std::span<const std::string> packages) {
  return std::count(packages.begin(), packages.end(), STANDARD_INPUT) > 1;
}

constexpr std::string_view STANDARD_INPUT_TWICE = "standard input can be read only once: give - once";

// The usage errors the parser cannot see: they concern several options or
// arguments together.
std::optional<std::string> check_show(const ShowOptions& options) {
  if (reads_standard_input_twice(options.packages)) return std::string(STANDARD_INPUT_TWICE);
  return std::nullopt;
}

// Copies the two names into an array so that the shared helper can count them; "-" is accepted for
// either package but not for both.
std::optional<std::string> check_diff(const DiffOptions& options) {
  const std::string both[] = {options.a, options.b};
  if (reads_standard_input_twice(both)) return std::string(STANDARD_INPUT_TWICE);
  return std::nullopt;
}

std::optional<std::string> check_disasm(DisasmOptions& options, std::optional<std::uint64_t> start,
                                        std::optional<std::uint64_t> stop) {
  if (reads_standard_input_twice(options.packages)) return std::string(STANDARD_INPUT_TWICE);
  // With neither address given, `range` stays empty, which tells the command that no limit was
  // asked for.
  if (!start && !stop) return std::nullopt;
  // Starts from AddressRange's own bounds, so an address that was not given keeps its default.
  options.range = AddressRange{};
  if (start) options.range->start = *start;
  if (stop) options.range->stop = *stop;
  // Equal addresses pass and select nothing, since the range takes words from A on and below B.
  // With "--start-address 512 --stop-address 0x100" the error shows 0x200 and 0x100, in
  // hexadecimal however they were typed.
  if (options.range->start > options.range->stop)
    return fmt::format("--start-address 0x{:x} is above --stop-address 0x{:x}", options.range->start,
                       options.range->stop);
  return std::nullopt;
}

std::optional<std::string> check_run(const RunOptions& options) {
  if (reads_standard_input_twice(options.packages)) return std::string(STANDARD_INPUT_TWICE);
  if (options.trace && options.packages.size() > 1)
    return fmt::format("--trace follows one tile of one package: name one PACKAGE ({} given)", options.packages.size());
  return std::nullopt;
}

}  // namespace

std::expected<CommandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Look inside ZEQ21 packages (.zeqexe): print, disassemble or run them, or compare two", "zeq-pkg"};
  set_up_commands(app, TOOL);
  // The records and the two addresses are declared before the commands are added and live until
  // the function returns, because the parser's options hold references to them.
  ShowOptions show;
  DiffOptions diff;
  DisasmOptions disasm;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> stop;
  RunOptions run;
  // In the order the help lists them.
  const Subcommand commands[] = {add_show(app, show), add_diff(app, diff), add_disasm(app, disasm, start, stop),
                                 add_run(app, run)};
  const auto parsed = parse_commands(app, TOOL, commands, argc, argv);
  if (!parsed) return std::unexpected(CommandLineExit{parsed.error()});
  // Refers to an element of `commands`, so its parser pointer can be compared with the entries
  // below.
  const Subcommand& chosen = **parsed;
  std::optional<std::string> problem;
  CommandOptions options;
  // The branches go by position in `commands`, so reordering the array means reordering them. The
  // last branch takes whatever remains as run, and a fifth command would need a branch of its own.
  // In each branch the check comes before the move, which leaves the record's strings and vectors
  // unspecified.
  if (chosen.parser == commands[0].parser) {
    problem = check_show(show);
    options = std::move(show);
  } else if (chosen.parser == commands[1].parser) {
    problem = check_diff(diff);
    options = std::move(diff);
  } else if (chosen.parser == commands[2].parser) {
    problem = check_disasm(disasm, start, stop);  // sets the range
    options = std::move(disasm);
  } else {
    problem = check_run(run);
    options = std::move(run);
  }
  // Reported with the chosen command's synopsis rather than the tool's general one.
  if (problem) return std::unexpected(CommandLineExit{usage_error(*problem, chosen.synopsis)});
  return options;
}

int failure_status(const CommandOptions& command) {
  // diff already uses status 1 for packages that differ, so its failures need 2 to be told apart;
  // the other commands fail with 1.
  return std::holds_alternative<DiffOptions>(command) ? EXIT_TROUBLE : EXIT_FAILED;
}

}  // namespace zeq::pkg
