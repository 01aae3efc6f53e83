// Running out of memory ends a tool with the error report "Error: out of
// memory" and status 1, like any other failure, rather than with an abort, and
// it has this one owner. Allocation failures surface as std::bad_alloc from
// the standard library and the libraries the tools use; a library that says
// so in its own way (the message library's exception, a null from calloc) is
// made to say it with out_of_memory(). No subsystem turns it into an error
// value of its own, which a caller would put a context line on: the tools
// catch it at their edge (main), and a handler catches it on any other
// thread, where nothing else can.
#pragma once

namespace zeq {

// Throws std::bad_alloc: where an allocation fails without it.
[[noreturn]] void out_of_memory();

// Writes "Error: out of memory" and a newline to standard error without
// allocating anything.
void report_out_of_memory();

// A tool's main: runs `body`, and reports running out of memory as above with
// status 1, whether it surfaces in `body` or on a worker thread (where
// nothing else catches it); any other uncaught exception still ends the
// process as before.
int run_reporting_out_of_memory(int (*body)(int, char**), int argc, char** argv);

}  // namespace zeq
