// Running out of memory ends a tool with an error report and status 1, like
// any other failure, rather than with an abort. Allocation failures surface as
// std::bad_alloc from the standard library and the libraries the tools use;
// the tools catch it at their edge (main), and a handler catches it on any
// other thread, where nothing else can.
#pragma once

namespace zeq {

// Writes "Error: out of memory" and a newline to standard error without
// allocating anything.
void report_out_of_memory();

// A tool's main: runs `body`, and reports running out of memory as above with
// status 1, whether it surfaces in `body` or on a worker thread (where
// nothing else catches it); any other uncaught exception still ends the
// process as before.
int run_reporting_out_of_memory(int (*body)(int, char**), int argc, char** argv);

}  // namespace zeq
