// zeq-cache's command line through CLI11. SIZE and AGE are taken as text and
// read by the readers of trim.hpp, so that a usage error says what they take.
// The library's texts call a command a "subcommand"; the help and the errors
// here say "command" throughout.
#include "zeq-cache/command_line.hpp"

#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "support/commands.hpp"

namespace zeq::cache {
namespace {

// Each synopsis is the text that follows "Usage: " in the errors of its command. Trim's is used
// both in the command table and for the error about a missing limit, so both show the same line.
constexpr std::string_view TOOL_SYNOPSIS = "zeq-cache COMMAND [OPTIONS]";
constexpr std::string_view SHOW_SYNOPSIS = "zeq-cache show";
constexpr std::string_view LIST_SYNOPSIS = "zeq-cache list [--json]";
constexpr std::string_view VERIFY_SYNOPSIS = "zeq-cache verify";
constexpr std::string_view TRIM_SYNOPSIS = "zeq-cache trim (--max-size SIZE | --older-than AGE)";
constexpr std::string_view CLEAR_SYNOPSIS = "zeq-cache clear";

// The last field is the list quoted when the command is missing or unknown, so it has to match the
// subcommands that parse_command_line adds.
constexpr CommandTool TOOL{"zeq-cache", TOOL_SYNOPSIS, "show, list, verify, trim or clear"};

// A trim limit option: its value, called `value_name`, read by `parse`.
CLI::Option* add_limit_option(CLI::App& command, const std::string& name, const std::string& value_name,
                              std::optional<std::uint64_t> (*parse)(std::string_view), LimitKind kind,
                              std::optional<TrimLimit>& limit, const std::string& takes,
                              const std::string& description) {
  // Both lambdas run during parsing, after this function has returned. They therefore hold parse,
  // kind and the strings by value, and limit by reference, so the caller's variable must still
  // exist when the app parses.
  return command
      .add_option_function<std::string>(
          name,
          [&limit, parse, kind](const std::string& value) {
            // CLI11 runs an option's check before its callback, so the value is known to parse
            // here; without that check the dereference could meet an empty optional.
            limit = TrimLimit{kind, *parse(value)};
          },
          description)
      ->type_name(value_name)
      ->check(CLI::Validator(
          [parse, value_name, takes](std::string& value) -> std::string {
            // To CLI11, an empty string from a validator means the value is accepted, and other
            // text is the error. For --max-size 5T the message starts "SIZE must be a decimal
            // number" and ends ": 5T".
            if (parse(value)) return {};
            return value_name + " must be " + takes + ": " + value;
          },
          "", value_name));
}

Subcommand add_trim(CLI::App& app, std::optional<TrimLimit>& limit) {
  CLI::App* trim = app.add_subcommand(
      "trim", "Remove entries, least recently used first, until the cache fits the size or the age given");
  CLI::Option* size = add_limit_option(
      *trim, "--max-size", "SIZE", parse_size, LimitKind::MaxSize, limit,
      "a decimal number with an optional suffix K, M, G (powers of 1000), Ki, Mi, Gi (powers of 1024) or B, "
      "below 2^64 bytes",
      "Keep at most SIZE bytes: K, M, G are 1000, 1000^2, 1000^3; Ki, Mi, Gi are 1024, 1024^2, 1024^3; B is "
      "bytes; no suffix is G");
  CLI::Option* age =
      add_limit_option(*trim, "--older-than", "AGE", parse_age, LimitKind::OlderThan, limit,
                       "a decimal number of days, with an optional suffix d, or of seconds with the suffix s",
                       "Remove the entries unused for more than AGE: days (10 or 10d) or seconds (3600s)");
  // Both options write to the same limit, so if they were accepted together one would silently
  // replace the other.
  size->excludes(age);
  return {trim, TRIM_SYNOPSIS};
}

}  // namespace

// CLI11 fills the local list and limit while parsing, and the command chosen then decides which of
// them goes into the result.
std::expected<CommandOptions, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"See, check and trim the kernel cache of zeq-codegen", "zeq-cache"};
  set_up_commands(app, TOOL);
  ListOptions list;
  std::optional<TrimLimit> limit;
  CLI::App* show = app.add_subcommand(
      "show", "Print the cache root, its entries' number and size, damaged entries and abandoned staging directories");
  CLI::App* list_command =
      app.add_subcommand("list", "Print each entry: key, size, when made and last used, and its source");
  // The flag is bound to list.json by reference, so list is complete only once parse_commands has
  // returned.
  list_command->add_flag("--json", list.json, "Print the entries as one JSON document");
  CLI::App* verify = app.add_subcommand("verify", "Check each entry against its record; status 1 when one is damaged");
  const Subcommand trim = add_trim(app, limit);
  CLI::App* clear = app.add_subcommand("clear", "Remove every entry and every staging directory no build owns");
  // In the order the help lists them (the order they were added in).
  const Subcommand commands[] = {
      {show, SHOW_SYNOPSIS}, {list_command, LIST_SYNOPSIS}, {verify, VERIFY_SYNOPSIS}, trim, {clear, CLEAR_SYNOPSIS}};
  const auto parsed = parse_commands(app, TOOL, commands, argc, argv);
  // Help, version and usage errors all leave here, with the exit status as the error value.
  if (!parsed) return std::unexpected(CommandLineExit{parsed.error()});
  const Subcommand& chosen = **parsed;
  // The chosen command is recognised by its parser's address, not by its name.
  if (chosen.parser == show) return ShowOptions{};
  if (chosen.parser == list_command) return list;
  if (chosen.parser == verify) return VerifyOptions{};
  if (chosen.parser == clear) return ClearOptions{};
  // Only trim gets this far. The exclusion above bars two limits but not none, so a bare "trim" is
  // caught here, which also makes the dereference below valid.
  if (!limit)
    return std::unexpected(
        CommandLineExit{usage_error("trim needs --max-size SIZE or --older-than AGE", TRIM_SYNOPSIS)});
  return TrimOptions{*limit};
}

}  // namespace zeq::cache
