// The hand-written man page of zeq-cache: man renders it without a warning,
// and it describes every long option that the commands' --help lists; the
// bash completion offers every command and option.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/completion.hpp"
#include "testing/files.hpp"
#include "testing/program.hpp"

namespace zeq::cache {
namespace {

const std::string PAGE = ZEQ_BINARY_DIR "/man/zeq-cache.1";
const std::vector<std::vector<std::string>> HELPS = {{"--help"},           {"show", "--help"}, {"list", "--help"},
                                                     {"verify", "--help"}, {"trim", "--help"}, {"clear", "--help"}};

test::ProgramRun render() { return test::render_man_page(PAGE); }

// The long options that the tool's and its commands' --help list.
std::set<std::string> help_options() { return test::help_options(test::cache_tool(), HELPS); }

TEST(CacheManPage, RendersWithoutWarnings) {
  const auto run = render();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("zeq-cache - see, check and trim the kernel cache"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('`'), std::string::npos) << run.out;
  for (const char* section :
       {"\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nCOMMANDS\n", "\nEXIT STATUS\n", "\nEXAMPLES\n", "\nENVIRONMENT\n"})
    EXPECT_NE(run.out.find(section), std::string::npos) << section;
}

TEST(CacheManPage, DescribesEveryOptionOfTheHelp) {
  const auto page = render().out;
  ASSERT_FALSE(page.empty());
  const auto options = help_options();
  for (const char* expected : {"--help", "--version", "--json", "--max-size", "--older-than"})
    EXPECT_TRUE(options.contains(expected)) << expected << " is not in any --help";
  for (const auto& option : options) EXPECT_NE(page.find(option), std::string::npos) << option;
}

// What the completion offers after `words`, as bash would complete the last.
std::string complete(const std::string& words) {
  const std::string script = "source '" ZEQ_SOURCE_DIR
                             "/zeq-cache/zeq-cache.bash-completion'\n"
                             "read -ra COMP_WORDS <<< \"$1\"\n"
                             "[[ \"$1\" == *' ' ]] && COMP_WORDS+=('')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "_zeq_cache\n"
                             "echo \"${COMPREPLY[*]}\"\n";
  const auto run = test::run_program({"/bin/bash", "-c", script, "bash", words});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return run.out;
}

TEST(CacheCompletion, OffersCommandsAndOptions) {
  EXPECT_EQ(complete("zeq-cache "), "show list verify trim clear --help --version\n");
  EXPECT_EQ(complete("zeq-cache tr"), "trim\n");
  EXPECT_EQ(complete("zeq-cache list --"), "--json --help\n");
  EXPECT_EQ(complete("zeq-cache trim --"), "--max-size --older-than --help\n");
  EXPECT_EQ(complete("zeq-cache trim --max-size 5G --"), "--help\n");
  EXPECT_EQ(complete("zeq-cache trim --older-than "), "\n");
  // Every long option of the help is offered where it belongs.
  std::string offered;
  for (const char* words : {"zeq-cache --", "zeq-cache list --", "zeq-cache trim --"}) offered += complete(words);
  for (const auto& option : help_options()) EXPECT_NE(offered.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace zeq::cache
