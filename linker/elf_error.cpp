// Display texts and cause chains of ElfError.
#include "linker/elf_error.hpp"

namespace zeq::linker {

// Gives each error kind its text prefix and the role its message plays, and builds ElfError values
// from a message or a system error code.
KindText kind_text(ElfErrorKind kind) {
  switch (kind) {
    case ElfErrorKind::Io:
      return {"I/O error: ", MessageRole::Inner};
    case ElfErrorKind::Object:
      return {"object error: ", MessageRole::Inner};
    case ElfErrorKind::Tool:
      return {"tool failed: ", MessageRole::Own};
    case ElfErrorKind::Link:
      // Link shares the final return, and without a default label compilers can warn about a kind
      // added later.
      break;
  }
  return {"link error: ", MessageRole::Own};
}

ElfError io_error(std::string message) { return {ElfErrorKind::Io, std::move(message)}; }
// Only the code's message text is kept, not its number.
ElfError io_error(const std::error_code& code) { return io_error(code.message()); }
ElfError object_error(std::string message) { return {ElfErrorKind::Object, std::move(message)}; }
ElfError tool_error(std::string message) { return {ElfErrorKind::Tool, std::move(message)}; }
ElfError link_error(std::string message) { return {ElfErrorKind::Link, std::move(message)}; }

}  // namespace zeq::linker
