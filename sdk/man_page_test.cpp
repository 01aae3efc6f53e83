// The hand-written man pages of the SDK stand-in: man renders them without a
// warning, kvsc(1) describes every instruction and directive the assembler
// takes and the symbols a runtime must define, and the runtime it shows as an
// example assembles with those symbols.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "codegen/instruction.hpp"
#include "device/zeq21.hpp"
#include "sdk/assembler.hpp"
#include "testing/program.hpp"

namespace zeq::sdk {
namespace {

// The page as a reader sees it on an 80-column terminal.
test::ProgramRun render_sdk_page(const std::string& name) {
  return test::render_man_page(ZEQ_BINARY_DIR "/man/" + name + ".1");
}

// The parameter is the page's name, which its NAME line begins with.
class SdkManPage : public ::testing::TestWithParam<std::string> {};

TEST_P(SdkManPage, RendersWithoutWarnings) {
  if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  const auto run = render_sdk_page(GetParam());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("\n       " + GetParam() + " - "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('`'), std::string::npos) << run.out;
  for (const char* section : {"\nSYNOPSIS\n", "\nDESCRIPTION\n", "\nEXIT STATUS\n", "\nEXAMPLES\n", "\nSEE ALSO\n"})
    EXPECT_NE(run.out.find(section), std::string::npos) << section;
  EXPECT_NE(run.out.find("--version"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pages, SdkManPage, ::testing::Values("kvsc", "kvs-objdump"),
                         [](const auto& info) { return info.param == "kvsc" ? "kvsc" : "kvs_objdump"; });

// Every mnemonic of the instruction set and every directive the assembler
// takes has its entry in the language's section, and each directive listed
// there is one the assembler knows.
TEST(KvscManPage, DescribesEveryInstructionAndDirective) {
  if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  const auto page = render_sdk_page("kvsc").out;
  const auto language = page.find("\nASSEMBLY LANGUAGE\n");
  ASSERT_NE(language, std::string::npos) << page;
  for (const auto& form : codegen::forms())
    EXPECT_NE(page.find("\n       " + std::string(form.mnemonic) + " ", language), std::string::npos) << form.mnemonic;
  struct Directive {
    std::string name;
    std::string use;  // a source that uses it
  };
  const std::vector<Directive> directives = {
      {".text", ".text"},         {".data", ".data"},
      {".bss", ".bss"},           {".section", ".section .x, \"aw\", @nobits"},
      {".globl", ".globl a"},     {".global", ".global a"},
      {".local", ".local a\na:"}, {".type", "a:\n.type a, @function"},
      {".align", ".align 16"},    {".word", ".word 1, a+4"},
      {".zero", ".zero 8"},
  };
  for (const auto& directive : directives) {
    EXPECT_NE(page.find(directive.name, language), std::string::npos) << directive.name;
    const auto assembled = assemble("directive.S", directive.use);
    EXPECT_TRUE(assembled.has_value()) << directive.use << ": " << assembled.error().display();
  }
  for (const char* relocation : {"type 3", "type 4", "type 8"})
    EXPECT_NE(page.find(relocation, language), std::string::npos) << relocation;
}

// The runtime of EXAMPLES, copied from the rendered page as a reader would,
// assembles and defines, as globals in its sections, the seven symbols of the
// runtime contract, which the page lists.
TEST(KvscManPage, ExampleRuntimeDefinesTheContract) {
  if (!std::filesystem::exists("/usr/bin/man")) GTEST_SKIP() << "man is not installed";
  const auto page = render_sdk_page("kvsc").out;
  const std::string first = "# A runtime that only marks its tile complete.";
  const auto start = page.find(first, page.find("\nEXAMPLES\n"));
  ASSERT_NE(start, std::string::npos) << page;
  const auto last = page.find("park:", start);
  ASSERT_NE(last, std::string::npos) << page;
  const auto indent = start - page.rfind('\n', start) - 1;
  std::string source;
  for (std::size_t at = start - indent; at < page.size() && at <= last;) {
    const auto end = page.find('\n', at);
    const auto line = page.substr(at, end - at);
    source += (line.size() > indent ? line.substr(indent) : std::string()) + "\n";
    at = end + 1;
  }
  const auto assembly = assemble("mini.S", source);
  ASSERT_TRUE(assembly.has_value()) << assembly.error().display() << "\n" << source;

  const std::vector<std::string_view> contract = {zeq21::ENTRY_SYMBOL,
                                                  zeq21::COMPLETE_SYMBOL,
                                                  zeq21::WORKER_SYNC_CONTEXT_BASE_SYMBOL,
                                                  zeq21::WORKER_BASE_SYMBOL,
                                                  zeq21::PRNG_SEED_BASE_SYMBOL,
                                                  zeq21::PROGRAM_ADDRESS_SYMBOL,
                                                  zeq21::COMPLETION_ADDRESS_SYMBOL};
  const auto section = page.find("A RUNTIME FOR ZEQ-CODEGEN");
  ASSERT_NE(section, std::string::npos) << page;
  for (const auto name : contract) {
    EXPECT_NE(page.find(name, section), std::string::npos) << name << " is not in the page";
    bool defined = false;
    for (const auto& symbol : assembly->symbols)
      if (symbol.name == name) defined = symbol.binding == Binding::Global && symbol.section.has_value();
    EXPECT_TRUE(defined) << name << " is not a global definition of the example";
  }
}

}  // namespace
}  // namespace zeq::sdk
