// zeq-codegen: parse the command line, run the build, print the summary line
// or the error report.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <system_error>

#include "driver/arguments.hpp"
#include "driver/build.hpp"
#include "support/event.hpp"
#include "support/interruption.hpp"
#include "support/out_of_memory.hpp"
#include "support/output_file.hpp"
#include "support/report.hpp"

namespace {

// Warn events always print on standard error; ZEQ_LOG=info or ZEQ_LOG=debug
// prints the events of that level and above too. A value it does not know is
// said once, so that a misspelt level is not mistaken for a quiet build.
void install_event_sink() {
  const char* setting = std::getenv("ZEQ_LOG");
  zeq::Level threshold = zeq::Level::Warn;
  if (!setting || *setting == '\0') {
  } else if (std::strcmp(setting, "debug") == 0) {
    threshold = zeq::Level::Debug;
  } else if (std::strcmp(setting, "info") == 0) {
    threshold = zeq::Level::Info;
  } else {
    zeq::report_notice("zeq-codegen",
                       "ZEQ_LOG=" + std::string(setting) + " is not a log level (info or debug); events stay off");
  }
  zeq::set_event_sink([threshold](const zeq::Event& event) {
    if (event.level >= threshold) zeq::report_event(event);
  });
}

// With both ignored, a reader that went away or a file size limit makes the
// write fail (EPIPE, EFBIG), which the build reports, instead of killing the
// process silently. The SDK programs start with the default actions again.
void ignore_write_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

// A closed standard stream would lend its number to the next file opened (the
// package, a lock file) and send output there. /dev/null fills the slot; a
// closed standard output is remembered so the summary line reports it.
bool fill_closed_standard_streams() {
  bool output_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) output_closed = true;
    ::open("/dev/null", O_RDWR);  // the lowest free number: this one, as the lower ones are open
  }
  return output_closed;
}

// The summary line, written in one piece and checked: a full or closed
// standard output loses the line, and that is a failed build.
std::expected<void, zeq::Error> print_summary(const std::string& line, bool output_closed) {
  if (output_closed) {
    const std::string cause = std::make_error_code(std::errc::bad_file_descriptor).message();
    return std::unexpected(zeq::with_context("write standard output", zeq::make_error(cause)));
  }
  return zeq::write_standard_output(line + "\n");
}

int run(int argc, char** argv) {
  ignore_write_signals();
  zeq::install_interrupt_cleanup();
  const bool output_closed = fill_closed_standard_streams();
  auto arguments = zeq::driver::parse_arguments(argc, argv);
  if (!arguments) return arguments.error().status;
  install_event_sink();
  auto summary = zeq::driver::build(*arguments);
  if (summary) {
    auto printed = print_summary(zeq::driver::format_summary(*summary), output_closed);
    if (printed) return 0;
    summary = std::unexpected(printed.error());
  }
  zeq::report_error(summary.error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return zeq::run_reporting_out_of_memory(run, argc, argv); }
