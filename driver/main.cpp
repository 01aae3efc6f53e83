// zeq-codegen: parse the command line, run the build, print the summary line
// or the error report.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "driver/arguments.hpp"
#include "driver/build.hpp"
#include "support/event.hpp"

namespace {

// ZEQ_LOG=info or ZEQ_LOG=debug prints events of that level and above on
// standard error; otherwise events print nothing.
void install_event_sink() {
  const char* setting = std::getenv("ZEQ_LOG");
  if (!setting) return;
  zeq::Level threshold;
  if (std::strcmp(setting, "debug") == 0)
    threshold = zeq::Level::Debug;
  else if (std::strcmp(setting, "info") == 0)
    threshold = zeq::Level::Info;
  else
    return;
  zeq::set_event_sink([threshold](const zeq::Event& event) {
    if (event.level == zeq::Level::Debug && threshold == zeq::Level::Info) return;
    std::cerr << zeq::format_event(event) << '\n';
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto arguments = zeq::driver::parse_arguments(argc, argv);
  if (!arguments) return arguments.error().status;
  install_event_sink();
  auto summary = zeq::driver::build(*arguments);
  if (!summary) {
    std::cerr << zeq::format_report(summary.error()) << std::flush;
    return 1;
  }
  std::cout << zeq::driver::format_summary(*summary) << std::endl;
  return 0;
}
