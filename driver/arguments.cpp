// Command-line parsing with CLI11. The parser's own integer conversion accepts
// hexadecimal and octal forms, so TILES is taken as text and read as strict
// decimal here.
#include "driver/arguments.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "support/decimal.hpp"
#include "support/report.hpp"
#include "support/version.hpp"

namespace zeq::driver {

namespace {

constexpr std::string_view SYNOPSIS =
    "zeq-codegen OUTPUT --sdk SDK [--tiles TILES] [--runtime-source RUNTIME_SOURCE] [--map FILE] [--symbols FILE]";

// An empty path names no file: as OUTPUT it would fail only at the very end,
// with no name to show; as an input it would be read from nowhere, and as
// the SDK root it would run bin/kvsc of the working directory.
// The parser puts the option's name in front of the message.
CLI::Validator non_empty() {
  return CLI::Validator(
      [](std::string& value) -> std::string { return value.empty() ? "must not be empty" : std::string(); }, "",
      "NONEMPTY");
}

}  // namespace

std::expected<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv) {
  CLI::App app{"Build a minimal ZEQ21 package that starts every tile and records completion", "zeq-codegen"};
  app.set_version_flag("-V,--version", "zeq-codegen " + std::string(VERSION));
  app.footer(fmt::format("TILES must be a nonzero multiple of {}, at most {}.\n\n", TILE_MULTIPLE, MAX_TILES) +
             "Exit status: 0 when the package is written; 1 when the build fails, a TILES value that breaks\n"
             "the tile rule included; 2 for a malformed command line.");

  std::string output;
  std::string sdk;
  std::string tiles = std::to_string(MAX_TILES);
  std::string runtime_source;
  std::string map;
  std::string symbols;

  app.add_option("OUTPUT", output, "Destination `.zeqexe` package")->required()->type_name("")->check(non_empty());
  app.add_option("--sdk", sdk, "Kvassel SDK root containing bin/kvsc and bin/kvs-objdump")
      ->required()
      ->envname("KVASSEL_SDK_ENABLED")
      ->type_name("SDK")
      ->check(non_empty());
  app.add_option("--tiles", tiles, "Number of consecutive physical tiles to include")
      ->type_name("TILES")
      ->default_str(std::to_string(MAX_TILES))
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_decimal<std::uint32_t>(value)) return {};
            return "TILES must be an unsigned 32-bit decimal number: " + value;
          },
          "", "DECIMAL"));
  app.add_option("--runtime-source", runtime_source, "Override the retained static runtime assembly source")
      ->type_name("RUNTIME_SOURCE")
      ->check(non_empty());
  app.add_option(
         "--map", map,
         "Also write a link map of the runtime to FILE, or to standard output for - (what was kept, where and why)")
      ->type_name("FILE")
      ->check(non_empty());
  app.add_option("--symbols", symbols,
                 "Also write the linked runtime's symbols in nm's format to FILE, or to standard output for -")
      ->type_name("FILE")
      ->check(non_empty());

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error, std::cout, std::cerr);
      return std::unexpected(ParseExit{0});
    }
    std::string message = error.what();
    // The parser takes an empty KVASSEL_SDK_ENABLED for an absent one; say
    // why the root it names is not used.
    const char* environment_sdk = std::getenv("KVASSEL_SDK_ENABLED");
    if (environment_sdk && *environment_sdk == '\0' && app.count("--sdk") == 0 &&
        dynamic_cast<const CLI::RequiredError*>(&error) && message.starts_with("--sdk"))
      message += " (KVASSEL_SDK_ENABLED is set but empty, and an empty SDK root names no SDK)";
    // The parser quotes the argument it refuses, which may hold any byte:
    // the reporter escapes it.
    report_usage_error(message, SYNOPSIS);
    return std::unexpected(ParseExit{2});
  }

  Arguments arguments;
  arguments.output = output;
  arguments.sdk = sdk;
  arguments.tiles = *parse_decimal<std::uint32_t>(tiles);
  if (app.count("--runtime-source")) arguments.runtime_source = runtime_source;
  if (app.count("--map")) arguments.map = map;
  if (app.count("--symbols")) arguments.symbols = symbols;
  return arguments;
}

}  // namespace zeq::driver
