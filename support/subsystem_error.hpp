// The one shape of the subsystems' error types: a kind and a message, and a
// per-kind table entry that says how the error shows. Each subsystem keeps its
// own named type and enumeration:
//
//   enum class ElfErrorKind { Io, Object, Tool, Link };
//   KindText kind_text(ElfErrorKind kind);  // the table, found by lookup on the kind
//   struct ElfError : KindError<ElfErrorKind> {};
//
// A kind whose message is the text of a wrapped inner error (a system error, a
// library error, another subsystem's error) shows that text behind its prefix
// and again as the error's one cause, so that an error chain keeps it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zeq {

enum class MessageRole {
  Own,    // the error's own message; no causes
  Inner,  // the text of the wrapped inner error, which is the one cause
};

struct KindText {
  std::string_view prefix;  // in front of the message in display()
  MessageRole role = MessageRole::Own;
};

// `Text` is std::string, or std::string_view for errors whose messages are
// all static texts.
template <typename Kind, typename Text = std::string>
struct KindError {
  Kind kind{};
  Text message;

  std::string display() const {
    std::string text(kind_text(kind).prefix);
    text += message;
    return text;
  }

  std::vector<std::string> causes() const {
    if (kind_text(kind).role == MessageRole::Inner) return {std::string(message)};
    return {};
  }

  friend bool operator==(const KindError&, const KindError&) = default;
};

}  // namespace zeq
