// zeq-pkg: look inside ZEQ21 packages. Parses the command line, runs the named
// command and prints its output, or the error report in zeq-codegen's format.
//
// show, disasm and run take several packages, as readelf and nm do, and
// handle them one after another in the order given. With one package the
// output is the command's own; with several, each package's output is told
// apart from the others':
//   show:          its own "Package {name}" line heads it, and an empty line
//                  comes between two packages;
//   disasm, run:   a "{name}:" line heads it, and an empty line comes before
//                  every heading but the first;
//   --json:        the documents are the elements of one array, laid out as
//                  json.hpp lays out an array of them ("[]" when no package
//                  could be read).
// {name} is the path as given, or "(standard input)" for "-". A package that
// cannot be read or fails before any output is reported on standard error
// and has no heading; the others still follow, and the exit status is the
// worst of them. A symbols file (disasm and run --symbols) is read once,
// before any package; one that cannot be read is reported and ends the
// command with status 1.
#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "support/out_of_memory.hpp"
#include "support/printable.hpp"
#include "support/report.hpp"
#include "zeq-pkg/command_line.hpp"

namespace zeq::pkg {
namespace {

// How the output of several packages is told apart (see above).
enum class Headings { Own, Name };
enum class Form { Text, Json };

Headings headings(const ShowOptions&) { return Headings::Own; }
Headings headings(const DisasmOptions&) { return Headings::Name; }
Headings headings(const RunOptions&) { return Headings::Name; }

Form form(const ShowOptions& options) { return options.json ? Form::Json : Form::Text; }
Form form(const DisasmOptions&) { return Form::Text; }
Form form(const RunOptions& options) { return options.json ? Form::Json : Form::Text; }

// What goes before a package's output among several, once `written`
// packages have had theirs.
std::string lead(Headings headings, Form form, std::string_view package, std::size_t written) {
  if (form == Form::Json) return written == 0 ? "[\n  " : ",\n  ";
  std::string text = written == 0 ? "" : "\n";
  if (headings == Headings::Name) text += fmt::format("{}:\n", printable(package_name(package)));
  return text;
}

// Runs the command once per package; returns the exit status. Standard
// output is flushed after each package, so that an error report on standard
// error follows the output of the packages before it.
template <typename Options>
int run_packages(const Options& options, Output& out) {
  const bool several = options.packages.size() > 1;
  const Form shape = form(options);
  const std::size_t depth = several && shape == Form::Json ? 1 : 0;
  int status = EXIT_OK;
  std::size_t written = 0;
  for (const std::string& package : options.packages) {
    const std::string text = several ? lead(headings(options), shape, package, written) : "";
    auto output = run_command(options, PackageTurn{package, text, depth}, out);
    auto flushed = out.flush();
    if (!output) {
      report_error(output.error());
      status = std::max(status, EXIT_FAILED);
      if (!flushed) break;  // the error was standard output's, or follows it
      continue;
    }
    ++written;
    if (!flushed) report_error(flushed.error());
    if (output->report) report_error(*output->report);
    if (!flushed) return EXIT_FAILED;
    status = std::max(status, output->status);
  }
  if (depth != 0) {
    out.write(written == 0 ? "[]\n" : "\n]\n");
    if (auto flushed = out.flush(); !flushed) {
      report_error(flushed.error());
      return EXIT_FAILED;
    }
  }
  return status;
}

// The symbols file of disasm and run, read once before any package.
template <typename Options>
std::expected<void, Error> read_symbols(Options& options) {
  if constexpr (requires { options.symbols_file; }) {
    if (options.symbols_file) {
      auto table = read_symbol_table(*options.symbols_file);
      if (!table) return std::unexpected(std::move(table.error()));
      options.symbols = std::move(*table);
    }
  }
  return {};
}

// diff reads its two packages together: one output, or one error.
int run_diff(const DiffOptions& options, int failed, Output& out) {
  auto output = run_command(options, out);
  auto written = out.flush();
  if (!output) {
    report_error(output.error());
    return failed;
  }
  if (!written) report_error(written.error());
  if (output->report) report_error(*output->report);
  return written ? output->status : failed;
}

}  // namespace
}  // namespace zeq::pkg

namespace {

int run(int argc, char** argv) {
  auto command = zeq::pkg::parse_command_line(argc, argv);
  if (!command) return command.error().status;

  const int failed = zeq::pkg::failure_status(*command);
  zeq::pkg::Output out;
  return std::visit(
      [&out, failed](auto& options) {
        if (auto symbols = zeq::pkg::read_symbols(options); !symbols) {
          zeq::report_error(symbols.error());
          return failed;
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(options)>, zeq::pkg::DiffOptions>)
          return zeq::pkg::run_diff(options, failed, out);
        else
          return zeq::pkg::run_packages(options, out);
      },
      *command);
}

}  // namespace

// Running out of memory (a huge package, a tight ulimit) is an error report
// with status 1, on the main thread or a worker's.
int main(int argc, char** argv) { return zeq::run_reporting_out_of_memory(run, argc, argv); }
