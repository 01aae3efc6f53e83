// Tests of the kvsc and kvs-objdump programs, run as child processes the way
// the tool's toolchain runs them.
#include <filesystem>

#include <gtest/gtest.h>

#include "sdk/compiler.hpp"
#include "sdk/metadata.hpp"
#include "sdk/test_support.hpp"

namespace zeq::sdk {
namespace {

using test::kvsc_path;
using test::objdump_path;
using test::run_program;

const char* const GOOD =
    ".globl start\n"
    "start: setzi m1, 0x58000\n"
    "       call m10, start\n";

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::make_temporary_directory();
    source = dir + "/k.S";
    gp = dir + "/kernel.gp";
    test::write_text(source, GOOD);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
  std::string source;
  std::string gp;
};

TEST_F(ToolsTest, CompileExtractAndDescribe) {
  auto compiled = run_program(kvsc_path(), {"--target", "zeq21", "-O2", source, "-o", gp});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_TRUE(compiled.out.empty());
  EXPECT_TRUE(compiled.err.empty());

  auto extracted = run_program(objdump_path(), {"extract", "zeq21", gp});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  auto expected = compile(source, GOOD);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(extracted.out, expected->object);
  auto view = test::read_elf(extracted.out);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->machine, 0xF8u);

  auto metadata = run_program(objdump_path(), {"metadata", "zeq21", gp});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  auto described = describe_object(extracted.out);
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(std::string(metadata.out.begin(), metadata.out.end()), *described);
}

TEST_F(ToolsTest, AcceptsAndIgnoresOptimisationAndDebugFlags) {
  auto reference = run_program(kvsc_path(), {"--target", "zeq21", source, "-o", gp});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const auto expected = test::read_bytes(gp);
  for (const char* flag : {"-O0", "-O1", "-O2", "-O3", "-Os", "-O", "-g"}) {
    const auto out = dir + "/flagged.gp";
    auto run = run_program(kvsc_path(), {"--target", "zeq21", flag, source, "-o", out});
    ASSERT_EQ(run.status, 0) << flag << ": " << run.err;
    EXPECT_EQ(test::read_bytes(out), expected) << flag;
  }
}

TEST_F(ToolsTest, SourceErrorNamesFileAndLineAndWritesNothing) {
  test::write_text(source, "br m0\n\nfoo m1\n");
  auto run = run_program(kvsc_path(), {"--target", "zeq21", "-O2", source, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, source + ":3: unknown instruction 'foo'\n");
  EXPECT_FALSE(test::file_exists(gp));
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"k.S"}));
}

TEST_F(ToolsTest, SourceErrorLeavesAnEarlierOutputAlone) {
  test::write_text(gp, "earlier");
  test::write_text(source, "setzi m1, 0x100000\n");
  auto run = run_program(kvsc_path(), {"--target", "zeq21", source, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, source + ":1: setzi immediate 1048576 is out of range 0..1048575\n");
  const auto bytes = test::read_bytes(gp);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "earlier");
}

TEST_F(ToolsTest, WrongTargetIsAnError) {
  auto run = run_program(kvsc_path(), {"--target", "zeq22", source, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvsc: unknown target 'zeq22' (this SDK builds for zeq21)\n");
  EXPECT_FALSE(test::file_exists(gp));
}

TEST_F(ToolsTest, UnreadableSourceIsAnError) {
  const auto missing = dir + "/missing.S";
  auto run = run_program(kvsc_path(), {"--target", "zeq21", missing, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvsc: cannot read '" + missing + "': No such file or directory\n");
  EXPECT_FALSE(test::file_exists(gp));
}

TEST_F(ToolsTest, UnwritableOutputIsAnError) {
  auto run = run_program(kvsc_path(), {"--target", "zeq21", source, "-o", dir + "/no/such/gp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("kvsc: cannot create"), std::string::npos) << run.err;
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "SRC" and "OUT" are replaced
};

class KvscUsageTest : public ToolsTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KvscUsageTest, ExitsWithTwo) {
  std::vector<std::string> arguments;
  for (const auto& a : GetParam().arguments) {
    arguments.push_back(a == "SRC" ? source : a == "OUT" ? gp : a);
  }
  auto run = run_program(kvsc_path(), arguments);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("kvsc: ")) << run.err;
  EXPECT_NE(run.err.find("usage: kvsc"), std::string::npos) << run.err;
  EXPECT_FALSE(test::file_exists(gp));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvscUsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}},
                      UsageCase{"NoTarget", {"SRC", "-o", "OUT"}},
                      UsageCase{"NoSource", {"--target", "zeq21", "-o", "OUT"}},
                      UsageCase{"NoOutput", {"--target", "zeq21", "SRC"}},
                      UsageCase{"OutputWithoutValue", {"--target", "zeq21", "SRC", "-o"}},
                      UsageCase{"UnknownOption", {"--target", "zeq21", "--frob", "SRC", "-o", "OUT"}},
                      UsageCase{"TwoSources", {"--target", "zeq21", "SRC", "SRC", "-o", "OUT"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ObjdumpTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    auto compiled = run_program(kvsc_path(), {"--target", "zeq21", source, "-o", gp});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
  }
};

TEST_F(ObjdumpTest, WrongTarget) {
  for (const char* command : {"extract", "metadata"}) {
    auto run = run_program(objdump_path(), {command, "zeq9", gp});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvs-objdump: unknown target 'zeq9' (this SDK reads zeq21)\n");
    EXPECT_TRUE(run.out.empty());
  }
}

TEST_F(ObjdumpTest, MissingFile) {
  const auto missing = dir + "/missing.gp";
  auto run = run_program(objdump_path(), {"extract", "zeq21", missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: cannot read '" + missing + "': No such file or directory\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, ForeignFile) {
  // The bare object is not a container.
  const auto object = dir + "/kernel.o";
  auto extracted = run_program(objdump_path(), {"extract", "zeq21", gp});
  ASSERT_EQ(extracted.status, 0);
  test::write_text(object, std::string(extracted.out.begin(), extracted.out.end()));
  auto run = run_program(objdump_path(), {"metadata", "zeq21", object});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: " + object + ": not a kernel.gp file (bad magic)\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, DamagedFile) {
  auto bytes = test::read_bytes(gp);
  bytes.back() ^= 0x20;
  test::write_text(gp, std::string(bytes.begin(), bytes.end()));
  auto run = run_program(objdump_path(), {"extract", "zeq21", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("checksum mismatch"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, ContainerOfAnotherTarget) {
  auto container = compile("k.S", GOOD);
  ASSERT_TRUE(container.has_value());
  container->target = "zeq99";
  auto bytes = write_container(*container);
  ASSERT_TRUE(bytes.has_value());
  test::write_text(gp, std::string(bytes->begin(), bytes->end()));
  auto run = run_program(objdump_path(), {"extract", "zeq21", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: " + gp + ": built for target 'zeq99', not 'zeq21'\n");
}

TEST_F(ObjdumpTest, UsageErrors) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"extract", "zeq21"}, {"extract", "zeq21", gp, "more"}, {"disassemble", "zeq21", gp}}) {
    auto run = run_program(objdump_path(), arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("usage: kvs-objdump"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace zeq::sdk
