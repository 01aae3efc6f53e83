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

// Makes an out-of-memory exception that nothing caught (on a worker thread,
// say) report as above and end the process with status 1; any other uncaught
// exception still ends it as before.
void exit_on_uncaught_out_of_memory();

}  // namespace zeq
