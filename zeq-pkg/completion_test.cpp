// zeq-pkg's bash completion, run as bash runs it: the commands, each command's
// options as its --help lists them, packages where a package goes and any
// file for --symbols.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/completion.hpp"
#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::pkg {
namespace {

std::set<std::string> pkg_offers(const std::vector<std::string>& words, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> line = {"zeq-pkg"};
  line.insert(line.end(), words.begin(), words.end());
  const auto offered = test::bash_completions(test::source_path("zeq-pkg/zeq-pkg.bash-completion"), line, cwd);
  return {offered.begin(), offered.end()};
}

TEST(PkgCompletion, OffersTheCommands) {
  EXPECT_EQ(pkg_offers({""}), (std::set<std::string>{"show", "diff", "disasm", "run", "--help", "--version"}));
  EXPECT_EQ(pkg_offers({"d"}), (std::set<std::string>{"diff", "disasm"}));
}

// After a command, "--" offers exactly the long options of that command's --help.
TEST(PkgCompletion, OffersEachCommandsOptions) {
  for (const char* command : {"show", "diff", "disasm", "run"}) {
    const auto help = test::run_program({test::pkg_tool(), command, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(pkg_offers({command, "--"}), test::long_options(help.out)) << command;
  }
  EXPECT_EQ(pkg_offers({"run", "a.zeqexe", "--t"}), (std::set<std::string>{"--tile", "--trace"}));
}

TEST(PkgCompletion, OffersPackagesAndSymbolFilesWhereTheyGo) {
  test::ScratchDir scratch;
  test::write_file(scratch / "old.zeqexe", "");
  test::write_file(scratch / "old.sym", "");
  std::filesystem::create_directory(scratch / "out");
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{"show", ""}, {"old.zeqexe", "out"}},
      {{"diff", "old.zeqexe", "o"}, {"old.zeqexe", "out"}},
      {{"run", "--tile", "0", ""}, {"old.zeqexe", "out"}},
      {{"disasm", "old.zeqexe", "--symbols", ""}, {"old.sym", "old.zeqexe", "out"}},
      {{"run", "old.zeqexe", "--symbols", "=", "old.s"}, {"old.sym"}},  // --symbols=, as bash splits it
      {{"run", "old.zeqexe", "--tile", ""}, {}},                        // a number
      {{"disasm", "old.zeqexe", "--start-address", ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pkg_offers(c.words, scratch.path()), c.offered) << c.words.back();
}

}  // namespace
}  // namespace zeq::pkg
