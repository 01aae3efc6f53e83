// The tools' reporter: every text they write on standard error is escaped and
// written here.
#include "support/report.hpp"

#include <iostream>

#include <fmt/format.h>

#include "support/printable.hpp"

namespace zeq {
namespace {

// Whole texts, flushed: a report follows the output before it, and nothing
// is left in a buffer when the process ends.
void write_standard_error(std::string_view text) { std::cerr << text << std::flush; }

}  // namespace

std::string format_error_report(const Error& error) {
  Error escaped;
  escaped.messages.reserve(error.messages.size());
  for (const std::string& message : error.messages) escaped.messages.push_back(printable(message));
  return format_report(escaped);
}

void report_error(const Error& error) { write_standard_error(format_error_report(error)); }

std::string format_usage_error(std::string_view message, std::string_view synopsis) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", printable(message), synopsis);
}

void report_usage_error(std::string_view message, std::string_view synopsis) {
  write_standard_error(format_usage_error(message, synopsis));
}

std::string format_event_line(const Event& event) { return printable(format_event(event)) + "\n"; }

void report_event(const Event& event) { write_standard_error(format_event_line(event)); }

void report_notice(std::string_view tool, std::string_view message) {
  write_standard_error(fmt::format("{}: {}\n", tool, printable(message)));
}

}  // namespace zeq
