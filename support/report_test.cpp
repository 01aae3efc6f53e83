// The reporter: every text a tool writes on standard error is escaped once,
// and ordinary text keeps its exact bytes.
#include "support/report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zeq {
namespace {

TEST(Reporter, ErrorReportEscapesEachMessageOnce) {
  struct Case {
    Error error;
    std::string report;
  };
  const Case cases[] = {
      // Ordinary text: format_report's bytes exactly.
      {with_context("compile rt.S", make_error("I/O error: No such file", {"No such file"})),
       "Error: compile rt.S\n\nCaused by:\n    0: I/O error: No such file\n    1: No such file\n"},
      // A name that would clear the screen and forge a cause line.
      {with_context("read p\x1b[2J.zeqexe", make_error("binding a\n    1: forged")),
       "Error: read p\\x1b[2J.zeqexe\n\nCaused by:\n    binding a\\n    1: forged\n"},
      // An escape already in the name is shown, not taken for one: once.
      {make_error("read a\\x1b.zeqexe"), "Error: read a\\\\x1b.zeqexe\n"},
      {make_error("caf\xc3\xa9 \xff"), "Error: caf\xc3\xa9 \\xff\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.report);
}

TEST(Reporter, UsageErrorEscapesTheMessage) {
  EXPECT_EQ(format_usage_error("unknown command sh\x1b[2Jow (show, diff, disasm or run)", "zeq-pkg COMMAND"),
            "error: unknown command sh\\x1b[2Jow (show, diff, disasm or run)\n\nUsage: zeq-pkg COMMAND\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(format_usage_error("--tile: N must be an unsigned 32-bit decimal number: 12", "zeq-pkg show"),
            "error: --tile: N must be an unsigned 32-bit decimal number: 12\n\nUsage: zeq-pkg show\n\n"
            "For more information, try '--help'.\n");
}

TEST(Reporter, EventLineIsEscaped) {
  const Event event{Level::Warn, "zeq_elf", "waiting for a lock", {{"lock", "/tmp/c\x1b]0;x\x07/lock"}}};
  EXPECT_EQ(format_event_line(event), "WARN zeq_elf: waiting for a lock lock=/tmp/c\\x1b]0;x\\x07/lock\n");
  EXPECT_EQ(format_event_line(Event{Level::Info, "zeq_package", "application package written", {}}),
            "INFO zeq_package: application package written\n");
}

}  // namespace
}  // namespace zeq
