// Display texts and cause chains of ElfError.
#include "linker/elf_error.hpp"

namespace zeq::linker {

std::string ElfError::display() const {
  switch (kind) {
    case ElfErrorKind::Io: return "I/O error: " + message;
    case ElfErrorKind::Object: return "object error: " + message;
    case ElfErrorKind::Tool: return "tool failed: " + message;
    case ElfErrorKind::Link: return "link error: " + message;
  }
  return message;
}

std::vector<std::string> ElfError::causes() const {
  if (kind == ElfErrorKind::Io || kind == ElfErrorKind::Object) return {message};
  return {};
}

ElfError io_error(std::string message) { return {ElfErrorKind::Io, std::move(message)}; }
ElfError io_error(const std::error_code& code) { return io_error(code.message()); }
ElfError object_error(std::string message) { return {ElfErrorKind::Object, std::move(message)}; }
ElfError tool_error(std::string message) { return {ElfErrorKind::Tool, std::move(message)}; }
ElfError link_error(std::string message) { return {ElfErrorKind::Link, std::move(message)}; }

}  // namespace zeq::linker
