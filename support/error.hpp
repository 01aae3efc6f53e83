// The program-wide error chain: a top message followed by its causes, outermost
// first. Each subsystem keeps its own error enumeration and converts into this
// type only at the point where the driver combines them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zeq {

struct Error {
  // messages[0] is the error itself; messages[1..] are its causes in order.
  std::vector<std::string> messages;

  const std::string& message() const { return messages.front(); }
};

// An error with one message and no causes.
Error make_error(std::string message);

// An error whose first line is `message` and whose causes are `causes`.
Error make_error(std::string message, std::vector<std::string> causes);

// Puts a context line in front: `inner` becomes the first cause.
Error with_context(std::string context, Error inner);

// The report printed on standard error:
//   Error: <message>
//
//   Caused by:
//       <cause>                 (one cause)
//       0: <cause>              (several causes, numbered from 0)
// Always ends with a newline.
std::string format_report(const Error& error);

}  // namespace zeq
