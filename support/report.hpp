// The one way each tool speaks on standard error: its error reports, its
// usage errors (the command-line library's among them), its events and its
// notices. Whatever they say may quote a name from outside (a path, an
// argument, a package's text, a symbol), which could hold an escape sequence,
// a carriage return or a newline: each text is escaped here with printable()
// and nowhere else, so callers pass their messages as they are, and a message
// is escaped exactly once. Running out of memory has its own report, which
// allocates nothing (support/out_of_memory.hpp).
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/event.hpp"

namespace zeq {

// The report of a failed step as format_report lays it out, with each message
// escaped. Always ends with a newline. The format_ functions give the texts
// that the report_ functions write (used by tests).
std::string format_error_report(const Error& error);

// Writes format_error_report(error) to standard error.
void report_error(const Error& error);

// A usage error, as both tools print it, the message escaped:
//   error: <message>
//
//   Usage: <synopsis>
//
//   For more information, try '--help'.
std::string format_usage_error(std::string_view message, std::string_view synopsis);

// Writes format_usage_error(message, synopsis) to standard error.
void report_usage_error(std::string_view message, std::string_view synopsis);

// format_event(event), escaped, and a newline.
std::string format_event_line(const Event& event);

// Writes format_event_line(event) to standard error.
void report_event(const Event& event);

// A line the tool says about itself, not about a failure: "<tool>: <message>",
// the message escaped, and a newline.
void report_notice(std::string_view tool, std::string_view message);

}  // namespace zeq
