// Error chain construction and the report format of the command-line tool.
#include "support/error.hpp"

#include <fmt/format.h>

namespace zeq {

// Builds error chains and renders them as text. Causes go behind the message and context goes in
// front of it, so index 0 stays the outermost message, and format_report prints everything after
// it as causes.
Error make_error(std::string message) { return Error{{std::move(message)}}; }

Error make_error(std::string message, std::vector<std::string> causes) {
  Error error{{std::move(message)}};
  for (auto& cause : causes) error.messages.push_back(std::move(cause));
  return error;
}

Error with_context(std::string context, Error inner) {
  inner.messages.insert(inner.messages.begin(), std::move(context));
  return inner;
}

std::string format_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  // Both make_error overloads store at least one message, so the unsigned subtraction does not
  // wrap for chains they build.
  const std::size_t causes = error.messages.size() - 1;
  if (causes == 0) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes; ++i) {
    if (causes == 1)
      out += fmt::format("    {}\n", error.messages[i + 1]);
    else
      out += fmt::format("    {}: {}\n", i, error.messages[i + 1]);
  }
  return out;
}

}  // namespace zeq
