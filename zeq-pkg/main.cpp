// zeq-pkg: look inside ZEQ21 packages. Parses the command line, runs the named
// command and prints its output, or the error report in zeq-codegen's format.
#include <iostream>
#include <variant>

#include "zeq-pkg/command_line.hpp"

namespace {

void report(const zeq::Error& error) { std::cerr << zeq::format_report(error) << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  const auto command = zeq::pkg::parse_command_line(argc, argv);
  if (!command) return command.error().status;

  const int failed = zeq::pkg::failure_status(*command);
  zeq::pkg::Output out;
  auto output = std::visit([&out](const auto& options) { return zeq::pkg::run_command(options, out); }, *command);
  auto written = out.flush();
  if (!output) {
    report(output.error());
    return failed;
  }
  if (!written) report(written.error());
  if (output->report) report(*output->report);
  return written ? output->status : failed;
}
