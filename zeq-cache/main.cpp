// zeq-cache: see, check and trim the kernel cache that zeq-codegen fills.
// Parses the command line, runs the named command on the cache root that
// zeq-codegen uses (ZEQ_KERNEL_CACHE, XDG_CACHE_HOME, HOME, TMPDIR), prints
// its text on standard output and its error, if any, on standard error in the
// tools' report format.
#include <time.h>

#include <variant>

#include "support/out_of_memory.hpp"
#include "support/output_file.hpp"
#include "support/report.hpp"
#include "zeq-cache/command_line.hpp"

namespace {

std::int64_t seconds_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

int run(int argc, char** argv) {
  auto command = zeq::cache::parse_command_line(argc, argv);
  if (!command) return command.error().status;
  const zeq::toolchain::CacheRoot root = zeq::toolchain::kernel_cache_location();
  const zeq::cache::CommandOutput output = std::visit(
      [&root](const auto& options) {
        if constexpr (std::is_same_v<std::decay_t<decltype(options)>, zeq::cache::TrimOptions>)
          return zeq::cache::run_command(options, root, seconds_now());
        else
          return zeq::cache::run_command(options, root);
      },
      *command);
  int status = output.status;
  if (auto written = zeq::write_standard_output(output.text); !written) {
    zeq::report_error(written.error());
    status = zeq::cache::EXIT_FAILED;
  }
  if (output.report) zeq::report_error(*output.report);
  return status;
}

}  // namespace

int main(int argc, char** argv) { return zeq::run_reporting_out_of_memory(run, argc, argv); }
