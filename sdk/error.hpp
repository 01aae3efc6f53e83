// SdkError: the one error type of the SDK stand-in (assembler, object writer,
// object metadata and the kernel.gp container).
#pragma once

#include <expected>
#include <string>

#include "support/subsystem_error.hpp"

namespace zeq::sdk {

enum class SdkErrorKind {
  Source,     // the assembly source is wrong; the message starts with "file:line: "
  Io,         // a file could not be read or written
  Object,     // the ELF library refused an object
  Container,  // a kernel.gp file is not one of ours, or is damaged
  Target,     // a target other than the one this SDK serves
};

// Every kind shows its message as it is, with no causes: the SDK's programs
// print it behind their own name where they want one.
constexpr KindText kind_text(SdkErrorKind) { return {"", MessageRole::Own}; }

struct SdkError : KindError<SdkErrorKind> {};

template <typename T>
using SdkResult = std::expected<T, SdkError>;

inline std::unexpected<SdkError> sdk_error(SdkErrorKind kind, std::string message) {
  return std::unexpected(SdkError{kind, std::move(message)});
}

}  // namespace zeq::sdk
