// The hand-written man page of zeq-pkg: man renders it without a warning, and
// it describes every long option that the commands' --help lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testing/completion.hpp"
#include "testing/files.hpp"
#include "testing/program.hpp"

namespace zeq::pkg {
namespace {

// The path is formed by joining adjacent string literals, so ZEQ_BINARY_DIR must expand to a
// literal.
const std::string PAGE = ZEQ_BINARY_DIR "/man/zeq-pkg.1";

test::ProgramRun render() { return test::render_man_page(PAGE); }

TEST(ManPage, RendersWithoutWarnings) {
  const auto run = render();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("zeq-pkg - look inside ZEQ21 packages"), std::string::npos) << run.out;
  // Written for readers, not copied from --help.
  EXPECT_EQ(run.out.find('`'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Positionals:"), std::string::npos) << run.out;
  for (const char* section : {"\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nCOMMANDS\n", "\nEXIT STATUS\n", "\nEXAMPLES\n"})
    EXPECT_NE(run.out.find(section), std::string::npos) << section;
}

// JSON strings are Unicode: the page says what becomes of a name that is not
// valid UTF-8 (Packages.PackageTextIsEscaped pins it), not that every name is
// carried exactly.
TEST(ManPage, SaysWhatJsonDoesWithInvalidUtf8) {
  std::string page = test::read_text(PAGE);
  std::replace(page.begin(), page.end(), '\n', ' ');
  EXPECT_NE(page.find("The JSON forms carry the text and the name exactly when they are valid UTF\\-8"),
            std::string::npos);
  EXPECT_NE(page.find("has U+FFFD in place of each invalid byte sequence"), std::string::npos);
  EXPECT_EQ(page.find("carry the text and the name exactly."), std::string::npos);
}

TEST(ManPage, DescribesEveryOptionOfTheHelp) {
  const auto page = render().out;
  ASSERT_FALSE(page.empty());
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"show", "--help"}, {"diff", "--help"}, {"disasm", "--help"}, {"run", "--help"}};
  const std::set<std::string> options = test::help_options(test::pkg_tool(), helps);
  for (const char* expected : {"--help", "--version", "--tile", "--json", "--all", "--start-address", "--stop-address",
                               "--max-steps", "--jobs", "--trace"})
    EXPECT_TRUE(options.contains(expected)) << expected << " is not in any --help";
  for (const auto& option : options) EXPECT_NE(page.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zeq::pkg
