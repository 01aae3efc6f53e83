// ElfError: the error type of the linker and of the kernel toolchain.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace zeq::linker {

enum class ElfErrorKind { Io, Object, Tool, Link };

struct ElfError {
  ElfErrorKind kind = ElfErrorKind::Link;
  // Io and Object: the inner error's text. Tool and Link: the message.
  std::string message;

  // "I/O error: ...", "object error: ...", "tool failed: ...", "link error: ..."
  std::string display() const;
  // Io and Object carry their inner error as the one cause; Tool and Link have none.
  std::vector<std::string> causes() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;
};

ElfError io_error(std::string message);
ElfError io_error(const std::error_code& code);
ElfError object_error(std::string message);
ElfError tool_error(std::string message);
ElfError link_error(std::string message);

template <typename T>
using ElfResult = std::expected<T, ElfError>;

}  // namespace zeq::linker
