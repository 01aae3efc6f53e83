// zeq-codegen's bash completion, run as bash runs it: the options --help
// lists, the tile counts the tile rule allows, and files or directories where
// the command line takes them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/completion.hpp"
#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq {
namespace {

std::set<std::string> codegen_offers(const std::vector<std::string>& words, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> line = {"zeq-codegen"};
  line.insert(line.end(), words.begin(), words.end());
  const auto offered = test::bash_completions(test::source_path("driver/zeq-codegen.bash-completion"), line, cwd);
  return {offered.begin(), offered.end()};
}

TEST(CodegenCompletion, OffersTheOptionsOfTheHelp) {
  const auto help = test::run_program({test::codegen_tool(), "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const auto options = test::long_options(help.out);
  EXPECT_TRUE(options.contains("--symbols")) << help.out;
  EXPECT_EQ(codegen_offers({"--"}), options);
  EXPECT_EQ(codegen_offers({"out.zeqexe", "--s"}), (std::set<std::string>{"--sdk", "--symbols"}));
}

TEST(CodegenCompletion, OffersTheTileCountsTheRuleAllows) {
  const auto counts = codegen_offers({"out.zeqexe", "--tiles", ""});
  EXPECT_EQ(counts.size(), 1472u / 64);
  EXPECT_TRUE(counts.contains("64") && counts.contains("1472") && !counts.contains("0")) << counts.size();
  EXPECT_EQ(codegen_offers({"out.zeqexe", "--tiles", "14"}), (std::set<std::string>{"1408", "1472"}));
}

// Each place on the line with what it offers in a directory of a package, a
// text file and a subdirectory.
TEST(CodegenCompletion, OffersFilesWhereTheyGo) {
  test::ScratchDir scratch;
  test::write_file(scratch / "old.zeqexe", "");
  test::write_file(scratch / "notes.txt", "");
  std::filesystem::create_directory(scratch / "sdk");
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;
  };
  const std::vector<Case> cases = {
      {{""}, {"old.zeqexe", "sdk"}},  // OUTPUT: packages and directories
      {{"out.zeqexe", "--sdk", ""}, {"sdk"}},
      {{"out.zeqexe", "--sdk", "=", ""}, {"sdk"}},  // --sdk=, as bash splits it
      {{"out.zeqexe", "--runtime-source", ""}, {"old.zeqexe", "notes.txt", "sdk"}},
      {{"out.zeqexe", "--map", "n"}, {"notes.txt"}},
      {{"out.zeqexe", "--symbols", "o"}, {"old.zeqexe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(codegen_offers(c.words, scratch.path()), c.offered) << c.words.back();
}

}  // namespace
}  // namespace zeq
