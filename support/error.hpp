// The program-wide error chain: a top message followed by its causes, outermost
// first. Each subsystem keeps its own error enumeration and converts into this
// type only at the point where the driver combines them.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <type_traits>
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

// A subsystem's error enumeration as the command-line tools see it: a display
// text and the chain of causes below it.
template <typename E>
concept SubsystemError = requires(const E& error) {
  { error.display() } -> std::convertible_to<std::string>;
  { error.causes() } -> std::convertible_to<std::vector<std::string>>;
};

// The error chain of a subsystem error: its display text, then its causes.
template <SubsystemError E>
Error chain(const E& error) {
  return make_error(error.display(), error.causes());
}

// A subsystem result with its error turned into an error chain.
template <typename T, SubsystemError E>
std::expected<T, Error> lift(std::expected<T, E> result) {
  if (!result) return std::unexpected(chain(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

}  // namespace zeq
