/*
 * Turns the tool's error types into text for test output. Errors that carry a single message go
 * through one helper, which writes a variant name and then the escaped message in parentheses. The
 * operators differ only in how they get that name, either from the error's kind or as a fixed
 * word. The plain Error holds a list of messages, so it has its own bracketed form.
 */
#include "testing/printers.hpp"

#include <fmt/format.h>

namespace zeq {
namespace {

// The {:?} format quotes and escapes the payload, so a message with a line break still prints on
// one line.
void tuple(std::ostream& out, std::string_view variant, std::string_view payload) {
  out << fmt::format("{}({:?})", variant, payload);
}

}  // namespace

// Two messages a and b print as Error["a", "b"], and an empty list prints as Error[].
std::ostream& operator<<(std::ostream& out, const Error& error) {
  out << "Error[";
  for (std::size_t i = 0; i < error.messages.size(); ++i) out << (i ? ", " : "") << '"' << error.messages[i] << '"';
  return out << "]";
}

namespace linker {
std::ostream& operator<<(std::ostream& out, const ElfError& error) {
  // This name stands if the kind holds a value that none of the cases lists.
  std::string_view name = "Link";
  switch (error.kind) {
    case ElfErrorKind::Io:
      name = "Io";
      break;
    case ElfErrorKind::Object:
      name = "Object";
      break;
    case ElfErrorKind::Tool:
      name = "Tool";
      break;
    case ElfErrorKind::Link:
      name = "Link";
      break;
  }
  tuple(out, name, error.message);
  return out;
}
}  // namespace linker

namespace codegen {
std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  tuple(out, "Schedule", error.message);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CodegenError& error) {
  // Every kind except Exchange prints as Invalid, so a new kind needs its own branch to be told
  // apart.
  tuple(out, error.kind == CodegenErrorKind::Exchange ? "Exchange" : "Invalid", error.message);
  return out;
}
}  // namespace codegen

namespace package {
std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  tuple(out, error.kind == PackageErrorKind::Capnp ? "Capnp" : "Invalid", error.message);
  return out;
}
}  // namespace package

namespace sdk {
std::ostream& operator<<(std::ostream& out, const SdkError& error) {
  std::string_view name = "Source";
  switch (error.kind) {
    case SdkErrorKind::Source:
      name = "Source";
      break;
    case SdkErrorKind::Io:
      name = "Io";
      break;
    case SdkErrorKind::Object:
      name = "Object";
      break;
    case SdkErrorKind::Container:
      name = "Container";
      break;
    case SdkErrorKind::Target:
      name = "Target";
      break;
  }
  tuple(out, name, error.message);
  return out;
}
}  // namespace sdk

}  // namespace zeq
