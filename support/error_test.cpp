// The error report format shared by every failure the tool prints.
#include "support/error.hpp"

#include <gtest/gtest.h>

#include "support/subsystem_error.hpp"

namespace zeq {
namespace {

// A subsystem error of the common shape: one kind wraps an inner error, one
// carries its own message, one shows its message bare.
enum class SampleKind { Wrapped, Own, Bare };

// Checks how a kind and its message turn into a display text, a list of causes and a printed
// report. kind_text gives each sample kind its prefix and role, the sample types plug that into
// KindError, and the tests compare the outcome with literal strings. A separate table feeds
// hand-built chains straight to format_report.
KindText kind_text(SampleKind kind) {
  switch (kind) {
    case SampleKind::Wrapped:
      return {"I/O error: ", MessageRole::Inner};
    case SampleKind::Own:
      return {"link error: ", MessageRole::Own};
    case SampleKind::Bare:
      break;
  }
  return {"", MessageRole::Own};
}

struct SampleError : KindError<SampleKind> {};
struct StaticSampleError : KindError<SampleKind, std::string_view> {};

SampleError sample(SampleKind kind, std::string message) { return {kind, std::move(message)}; }

// The role decides whether the message counts as a cause. With Inner, "No such file" appears after
// the prefix and again under "Caused by:"; with Own, the message appears once and the cause list
// stays empty.
TEST(KindError, DisplayCausesAndChain) {
  struct Case {
    SampleError error;
    std::string display;
    std::vector<std::string> causes;
    std::string report;  // as the error chain of a failed step
  };
  const Case cases[] = {
      {sample(SampleKind::Wrapped, "No such file"),
       "I/O error: No such file",
       {"No such file"},
       "Error: I/O error: No such file\n\nCaused by:\n    No such file\n"},
      {sample(SampleKind::Own, "duplicate symbol x"),
       "link error: duplicate symbol x",
       {},
       "Error: link error: duplicate symbol x\n"},
      {sample(SampleKind::Bare, "rt.S:3: unknown mnemonic"),
       "rt.S:3: unknown mnemonic",
       {},
       "Error: rt.S:3: unknown mnemonic\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.causes(), c.causes);
    EXPECT_EQ(format_report(chain(c.error)), c.report);
    const std::expected<int, SampleError> failed = std::unexpected(c.error);
    // lift converts through chain as well, so both message lists must match entry by entry. The
    // int value type plays no part, as the result holds an error.
    EXPECT_EQ(lift(failed).error().messages, chain(c.error).messages);
    // A context line keeps the whole chain below it.
    EXPECT_EQ(with_context("compile rt.S", chain(c.error)).messages.size(), 2 + c.causes.size());
  }
  // The string_view variant gets a literal, whose storage outlives the error, and must join prefix
  // and message just as the string variant does.
  const StaticSampleError operand{SampleKind::Own, "setzi operand"};
  EXPECT_EQ(operand.display(), "link error: setzi operand");
  EXPECT_TRUE(operand.causes().empty());
}

// Each unequal pair differs in one part, so a comparison that ignored the kind or the message
// would fail here.
TEST(KindError, EqualityComparesKindAndMessage) {
  const SampleError a{SampleKind::Own, "x"};
  EXPECT_EQ(a, (SampleError{SampleKind::Own, "x"}));
  EXPECT_NE(a, (SampleError{SampleKind::Wrapped, "x"}));
  EXPECT_NE(a, (SampleError{SampleKind::Own, "y"}));
}

TEST(ErrorReport, Formats) {
  struct Case {
    Error error;
    std::string report;
  };
  // A single cause prints without a number. Adding context to a chain that already has one cause
  // makes two, numbered 0 and 1.
  const Case cases[] = {
      {make_error("tile index overflow"), "Error: tile index overflow\n"},
      {with_context("create out/x.zeqexe", make_error("I/O error: denied")),
       "Error: create out/x.zeqexe\n\nCaused by:\n    I/O error: denied\n"},
      {with_context("compile rt.S", make_error("I/O error: No such file", {"No such file"})),
       "Error: compile rt.S\n\nCaused by:\n    0: I/O error: No such file\n    1: No such file\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_report(c.error), c.report);
}

}  // namespace
}  // namespace zeq
