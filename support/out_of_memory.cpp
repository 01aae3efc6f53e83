// The terminate handler sees the exception that escaped as the current one.
#include "support/out_of_memory.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

namespace zeq {
namespace {

// Set once, before the body runs, so on_terminate can read it from whichever thread fails.
std::terminate_handler previous_handler = nullptr;

[[noreturn]] void on_terminate() {
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      // An exception_ptr doesn't reveal its type, so it is rethrown here to be matched; other
      // types fall through to the previous handler.
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      report_out_of_memory();
      ::_exit(1);
    } catch (...) {
    }
  }
  if (previous_handler) previous_handler();
  // Reached when there is no previous handler or it returns, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

void out_of_memory() { throw std::bad_alloc(); }

void report_out_of_memory() {
  constexpr std::string_view REPORT = "Error: out of memory\n";
  std::string_view rest = REPORT;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to say it
    // If 8 of the 21 bytes went out, the next pass writes the other 13.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

int run_reporting_out_of_memory(int (*body)(int, char**), int argc, char** argv) {
  previous_handler = std::set_terminate(on_terminate);
  try {
    // The catch below covers this thread only; on_terminate covers the others.
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
    return 1;
  }
}

}  // namespace zeq
