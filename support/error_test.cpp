// The error report format shared by every failure the tool prints.
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace zeq {
namespace {

TEST(ErrorReport, Formats) {
  struct Case {
    Error error;
    std::string report;
  };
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
