// Tests of the kvsc and kvs-objdump programs, run as child processes the way
// the tool's toolchain runs them.
#include <algorithm>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "sdk/compiler.hpp"
#include "sdk/metadata.hpp"
#include "support/version.hpp"
#include "testing/elf_view.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::sdk {
namespace {

std::string kvsc_path() { return (test::sdk_root() / "bin" / "kvsc").string(); }
std::string objdump_path() { return (test::sdk_root() / "bin" / "kvs-objdump").string(); }

// Runs program with the arguments, standard input closed.
test::ProgramRun run_program(const std::string& program, std::vector<std::string> arguments) {
  // The program goes in front because test::run_program takes a single list. The arguments are
  // held by value, so the insertion leaves the caller's list unchanged.
  arguments.insert(arguments.begin(), program);
  return test::run_program(arguments);
}

const std::string TARGET(zeq21::TARGET_NAME);

// Captured output arrives as a string. Copying by range keeps zero bytes, which an ELF object
// contains, where a C string would stop at the first.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A minimal source that must assemble: it defines a global label, refers to it from the call, and
// loads 0x58000 (360448), which is within setzi's range of 0..1048575.
const char* const GOOD =
    ".globl start\n"
    "start: setzi m1, 0x58000\n"
    "       call m10, start\n";

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch
// directory holding only k.S.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = (scratch / "k.S").string();
    // Only the name is set here. The file must not exist yet, since tests check for its absence to
    // show that a failed run wrote nothing.
    gp = (scratch / "kernel.gp").string();
    test::write_file(source, GOOD);
  }

  // Lists the whole directory, so that a temporary file left behind by a program shows up as well
  // as its output.
  std::vector<std::string> directory_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives no particular order, and the tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::ScratchDir scratch;
  std::string source;
  std::string gp;
};

// Runs the full path from source to container to object and metadata, and compares each program's
// output with what the library functions return in this process.
TEST_F(ToolsTest, CompileExtractAndDescribe) {
  auto compiled = run_program(kvsc_path(), {"--target", TARGET, "-O2", source, "-o", gp});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  EXPECT_TRUE(compiled.out.empty());
  EXPECT_TRUE(compiled.err.empty());

  auto extracted = run_program(objdump_path(), {"extract", TARGET, gp});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The library gets the same source name as the program did, so that a name recorded in the
  // object cannot make the bytes differ.
  auto expected = compile(source, GOOD);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  const auto object = bytes_of(extracted.out);
  EXPECT_EQ(object, expected->object);
  auto view = test::read_elf(object);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->machine, zeq21::ELF_MACHINE);

  auto metadata = run_program(objdump_path(), {"metadata", TARGET, gp});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  auto described = describe_object(object);
  ASSERT_TRUE(described.has_value()) << described.error();
  // The output must be the library's text exactly, so the program may not add even a newline of
  // its own.
  EXPECT_EQ(metadata.out, *described);
}

TEST_F(ToolsTest, AcceptsAndIgnoresOptimisationAndDebugFlags) {
  auto reference = run_program(kvsc_path(), {"--target", TARGET, source, "-o", gp});
  ASSERT_EQ(reference.status, 0) << reference.err;
  // The reference is built without any flag and under another output name, so equal bytes also
  // show that the container does not depend on where it is written.
  const auto expected = test::read_bytes(gp);
  for (const char* flag : {"-O0", "-O1", "-O2", "-O3", "-Os", "-O", "-g"}) {
    const auto out = (scratch / "flagged.gp").string();
    auto run = run_program(kvsc_path(), {"--target", TARGET, flag, source, "-o", out});
    ASSERT_EQ(run.status, 0) << flag << ": " << run.err;
    EXPECT_EQ(test::read_bytes(out), expected) << flag;
  }
}

TEST_F(ToolsTest, SourceErrorNamesFileAndLineAndWritesNothing) {
  test::write_file(source, "br m0\n\nfoo m1\n");
  auto run = run_program(kvsc_path(), {"--target", TARGET, "-O2", source, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, source + ":3: unknown instruction 'foo'\n");
  EXPECT_FALSE(std::filesystem::exists(gp));
  // Neither the output nor a temporary file may remain after the failure.
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"k.S"}));
}

// Messages quote the source's name and text, which may hold any byte: they
// are escaped, so that a source cannot forge a line or drive the terminal.
TEST_F(ToolsTest, MessagesEscapeSourceBytes) {
  // A hexadecimal escape in a literal runs on for as long as hexadecimal digits follow. Here '['
  // ends \x1b, but a letter such as 'b' in its place would be absorbed into the escape.
  const std::string named = (scratch / "k\x1b[2J.S").string();
  test::write_file(named, "  bad\x1b]0;title\x07 m1\n");
  auto run = run_program(kvsc_path(), {"--target", TARGET, named, "-o", gp});
  EXPECT_EQ(run.status, 1);
  // Each control byte comes out as four visible characters: 0x1b becomes a backslash, 'x', '1' and
  // 'b'. The quoted word leaves out the leading blanks and stops before m1.
  EXPECT_EQ(run.err, (scratch / "k\\x1b[2J.S").string() + ":1: unexpected 'bad\\x1b]0;title\\x07'\n");
  auto objdump = run_program(objdump_path(), {"extract", TARGET, (scratch / "no\ngp").string()});
  EXPECT_EQ(objdump.status, 1);
  // The first newline is also the last character, so the message is a single line although the
  // file name contains a newline. An empty message would pass too, as npos equals size() - 1 for
  // size 0; the next check excludes that.
  EXPECT_EQ(objdump.err.find('\n'), objdump.err.size() - 1) << objdump.err;
  EXPECT_NE(objdump.err.find("no\\ngp"), std::string::npos) << objdump.err;
}

TEST_F(ToolsTest, SourceErrorLeavesAnEarlierOutputAlone) {
  test::write_file(gp, "earlier");
  // 0x100000 is 1048576, one past the largest immediate that setzi takes.
  test::write_file(source, "setzi m1, 0x100000\n");
  auto run = run_program(kvsc_path(), {"--target", TARGET, source, "-o", gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, source + ":1: setzi immediate 1048576 is out of range 0..1048575\n");
  // A failed run must leave the old contents whole, so kvsc may not truncate the output before the
  // source has assembled.
  EXPECT_EQ(test::read_text(gp), "earlier");
}

TEST_F(ToolsTest, WrongTargetIsAnError) {
  auto run = run_program(kvsc_path(), {"--target", "zeq22", source, "-o", gp});
  // A well-formed command line with an unsupported target ends with 1; status 2 is kept for usage
  // errors.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvsc: unknown target 'zeq22' (this SDK builds for zeq21)\n");
  EXPECT_FALSE(std::filesystem::exists(gp));
}

TEST_F(ToolsTest, UnreadableSourceIsAnError) {
  const auto missing = (scratch / "missing.S").string();
  auto run = run_program(kvsc_path(), {"--target", TARGET, missing, "-o", gp});
  EXPECT_EQ(run.status, 1);
  // The end of the message is the system's text for a missing file, so this comparison relies on
  // that wording.
  EXPECT_EQ(run.err, "kvsc: cannot read '" + missing + "': No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(gp));
}

// Each program reads its input under one bound, and says so past it instead
// of reading on: a source over 16 MiB, a container over 64 MiB (sparse files
// here, so that nothing is written to hold them).
TEST_F(ToolsTest, InputsPastTheirBoundsAreRefused) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string input;
    std::uintmax_t size;
    std::string err;
  };
  const std::string big_source = (scratch / "big.S").string();
  const std::string big_container = (scratch / "big.gp").string();
  const Case cases[] = {
      {kvsc_path(),
       {"--target", TARGET, big_source, "-o", gp},
       big_source,
       (std::uintmax_t{16} << 20) + 1,
       "kvsc: source " + big_source + " holds more than 16777216 bytes\n"},
      {objdump_path(),
       {"extract", TARGET, big_container},
       big_container,
       (std::uintmax_t{64} << 20) + 1,
       "kvs-objdump: kernel container " + big_container + " holds more than 67108864 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // resize_file needs an existing file, so an empty one is created first and then extended.
    test::write_file(c.input, "");
    std::filesystem::resize_file(c.input, c.size);
    auto run = run_program(c.program, c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(std::filesystem::exists(gp));
  }
}

TEST_F(ToolsTest, UnwritableOutputIsAnError) {
  // Two directory levels are missing, and kvsc reports that instead of creating them.
  const auto out = (scratch / "no" / "such" / "gp").string();
  auto run = run_program(kvsc_path(), {"--target", TARGET, source, "-o", out});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvsc: cannot create '" + out + "': No such file or directory\n");
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"k.S"}));
}

TEST_F(ToolsTest, OutputReplacesAnEarlierFileAndLeavesNothingElse) {
  test::write_file(gp, "earlier");
  auto run = run_program(kvsc_path(), {"--target", TARGET, source, "-o", gp});
  ASSERT_EQ(run.status, 0) << run.err;
  // Compiling and packing in this process must give the very bytes the program wrote, so nothing
  // of the earlier contents may survive.
  auto expected = compile(source, GOOD);
  ASSERT_TRUE(expected.has_value()) << expected.error();
  auto bytes = write_container(*expected);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(test::read_bytes(gp), *bytes);
  EXPECT_EQ(directory_entries(), (std::vector<std::string>{"k.S", "kernel.gp"}));
}

// Both programs name themselves and the project's version, as zeq-codegen
// and zeq-pkg do, on standard output with status 0.
TEST(ToolsVersion, NamesTheProgramAndTheProjectVersion) {
  // Deduction turns the names into const char*, so both pairs have the same type although the
  // literals differ in length, as the braced list requires.
  for (const auto& [program, name] : {std::pair{kvsc_path(), "kvsc"}, std::pair{objdump_path(), "kvs-objdump"}}) {
    auto run = run_program(program, {"--version"});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(run.out, std::string(name) + " " + std::string(VERSION) + "\n");
    EXPECT_EQ(run.err, "") << name;
  }
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;  // "SRC" and "OUT" are replaced
};

// Adds the parameter through WithParamInterface because ToolsTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class KvscUsageTest : public ToolsTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KvscUsageTest, ExitsWithTwo) {
  std::vector<std::string> arguments;
  for (const auto& a : GetParam().arguments) {
    // The scratch paths exist only once the fixture is built, after the cases are listed, so the
    // cases carry placeholders. Only an argument that is exactly "SRC" or "OUT" is replaced.
    arguments.push_back(a == "SRC" ? source : a == "OUT" ? gp : a);
  }
  auto run = run_program(kvsc_path(), arguments);
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(run.err.starts_with("kvsc: ")) << run.err;
  EXPECT_NE(run.err.find("usage: kvsc"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(gp));
}

// Apart from the empty command line, each case has a single mistake and is otherwise valid, with
// the right target and a readable source, so status 2 can only come from that mistake.
INSTANTIATE_TEST_SUITE_P(Cases, KvscUsageTest,
                         ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"NoTarget", {"SRC", "-o", "OUT"}},
                                           UsageCase{"NoSource", {"--target", TARGET, "-o", "OUT"}},
                                           UsageCase{"NoOutput", {"--target", TARGET, "SRC"}},
                                           UsageCase{"OutputWithoutValue", {"--target", TARGET, "SRC", "-o"}},
                                           UsageCase{"UnknownOption",
                                                     {"--target", TARGET, "--frob", "SRC", "-o", "OUT"}},
                                           UsageCase{"TwoSources", {"--target", TARGET, "SRC", "SRC", "-o", "OUT"}}),
                         [](const auto& info) { return std::string(info.param.name); });

class ObjdumpTest : public ToolsTest {
 protected:
  // The base SetUp must run first, since it writes the source and sets both paths. If the
  // compilation fails, GoogleTest skips the test body, so the tests below can rely on a valid
  // container at gp.
  void SetUp() override {
    ToolsTest::SetUp();
    auto compiled = run_program(kvsc_path(), {"--target", TARGET, source, "-o", gp});
    ASSERT_EQ(compiled.status, 0) << compiled.err;
  }
};

// The container is good and only the name on the command line is wrong. Both commands must refuse
// it and print nothing on standard output.
TEST_F(ObjdumpTest, WrongTarget) {
  for (const char* command : {"extract", "metadata"}) {
    auto run = run_program(objdump_path(), {command, "zeq9", gp});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kvs-objdump: unknown target 'zeq9' (this SDK reads zeq21)\n");
    EXPECT_TRUE(run.out.empty());
  }
}

TEST_F(ObjdumpTest, MissingFile) {
  const auto missing = (scratch / "missing.gp").string();
  auto run = run_program(objdump_path(), {"extract", TARGET, missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: cannot read '" + missing + "': No such file or directory\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, ForeignFile) {
  // The bare object is not a container.
  const auto object = (scratch / "kernel.o").string();
  auto extracted = run_program(objdump_path(), {"extract", TARGET, gp});
  ASSERT_EQ(extracted.status, 0);
  // These bytes are a valid object, but an ELF file begins with its own magic, so it is refused at
  // the container's magic.
  test::write_file(object, extracted.out);
  auto run = run_program(objdump_path(), {"metadata", TARGET, object});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: " + object + ": not a kernel.gp file (bad magic)\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, DamagedFile) {
  auto bytes = test::read_bytes(gp);
  // Flipping one bit always changes the byte and keeps the length, so the damage shows in the
  // checksum and not as a short file.
  bytes.back() ^= 0x20;
  test::write_file(gp, bytes);
  auto run = run_program(objdump_path(), {"extract", TARGET, gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("checksum mismatch"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

TEST_F(ObjdumpTest, ContainerOfAnotherTarget) {
  auto container = compile("k.S", GOOD);
  ASSERT_TRUE(container.has_value()) << container.error();
  // The target changes before write_container runs, so the file is well formed and the refusal
  // concerns the target alone. Here the command line is right and the file differs, the reverse of
  // WrongTarget.
  container->target = "zeq99";
  auto bytes = write_container(*container);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  test::write_file(gp, *bytes);
  auto run = run_program(objdump_path(), {"extract", TARGET, gp});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kvs-objdump: " + gp + ": built for target 'zeq99', not 'zeq21'\n");
}

TEST_F(ObjdumpTest, UsageErrors) {
  // In order: no arguments, a missing file, one argument too many, and an unknown command with an
  // otherwise correct line.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"extract", TARGET}, {"extract", TARGET, gp, "more"}, {"disassemble", TARGET, gp}}) {
    auto run = run_program(objdump_path(), arguments);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("usage: kvs-objdump"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace zeq::sdk
