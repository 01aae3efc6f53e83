// ElfError: the error type of the linker and of the kernel toolchain.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include "support/subsystem_error.hpp"

namespace zeq::linker {

enum class ElfErrorKind { Io, Object, Tool, Link };

// "I/O error: ", "object error: ", "tool failed: ", "link error: ". Io and
// Object wrap a system or object-reader error, whose text is the one cause.
KindText kind_text(ElfErrorKind kind);

// Io and Object: the inner error's text. Tool and Link: the message.
struct ElfError : KindError<ElfErrorKind> {};

ElfError io_error(std::string message);
ElfError io_error(const std::error_code& code);
ElfError object_error(std::string message);
ElfError tool_error(std::string message);
ElfError link_error(std::string message);

template <typename T>
using ElfResult = std::expected<T, ElfError>;

}  // namespace zeq::linker
