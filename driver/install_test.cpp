// `cmake --install` into a scratch prefix, then the installed tools as a user
// runs them: zeq-codegen from another directory with the installed SDK
// stand-in and its installed default runtime, zeq-pkg on its package,
// zeq-cache on the cache the build filled, and the man pages. And the Debian packages that packaging/build-debs makes
// of the same files, unpacked into a scratch root and used from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::driver {
namespace {

using test::run_program;

// What each package installs, relative to the prefix (among other files).
const std::set<std::string> CODEGEN_FILES = {"bin/zeq-codegen",
                                             "bin/zeq-pkg",
                                             "bin/zeq-cache",
                                             "share/zeq-codegen/static_runtime.S",
                                             "share/zeq-codegen/application.capnp",
                                             "share/man/man1/zeq-codegen.1.gz",
                                             "share/man/man1/zeq-pkg.1.gz",
                                             "share/man/man1/zeq-cache.1.gz",
                                             "share/bash-completion/completions/zeq-codegen",
                                             "share/bash-completion/completions/zeq-pkg",
                                             "share/bash-completion/completions/zeq-cache",
                                             "share/doc/zeq-codegen/copyright",
                                             "share/doc/zeq-codegen/changelog.Debian.gz"};
const std::set<std::string> SDK_FILES = {"lib/zeq-codegen/sdk/bin/kvsc",
                                         "lib/zeq-codegen/sdk/bin/kvs-objdump",
                                         "share/man/man1/kvsc.1.gz",
                                         "share/man/man1/kvs-objdump.1.gz",
                                         "share/doc/zeq-sdk-stand-in/copyright",
                                         "share/doc/zeq-sdk-stand-in/changelog.Debian.gz"};
const char* const PROGRAMS[] = {"bin/zeq-codegen", "bin/zeq-pkg", "bin/zeq-cache", "lib/zeq-codegen/sdk/bin/kvsc",
                                "lib/zeq-codegen/sdk/bin/kvs-objdump"};
const char* const PAGES[] = {"zeq-codegen", "zeq-pkg", "zeq-cache", "kvsc", "kvs-objdump"};
// The SDK stand-in's root under a prefix: off the PATH of bin/.
const std::string SDK_ROOT = "lib/zeq-codegen/sdk";

// The regular files under root, relative to it.
std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(root).string());
  return files;
}

bool includes(const std::set<std::string>& all, const std::set<std::string>& some) {
  return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

TEST(Install, InstalledToolsWorkFromTheirPrefix) {
  test::ScratchDir scratch;
  const auto prefix = scratch / "prefix";
  // As the README installs them: programs without their symbol tables.
  const auto install = run_program({ZEQ_CMAKE, "--install", ZEQ_BINARY_DIR, "--prefix", prefix.string(), "--strip"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* program : PROGRAMS) {
    const auto sections = run_program({"/usr/bin/readelf", "--section-headers", (prefix / program).string()});
    ASSERT_EQ(sections.status, 0) << program << ": " << sections.err;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
  }

  const auto installed = files_under(prefix);
  EXPECT_TRUE(includes(installed, CODEGEN_FILES)) << ::testing::PrintToString(installed);
  EXPECT_TRUE(includes(installed, SDK_FILES)) << ::testing::PrintToString(installed);
  // The SDK stand-in is not on the PATH of the prefix's bin/.
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin/kvsc"));
  EXPECT_FALSE(std::filesystem::exists(prefix / "bin/kvs-objdump"));
  EXPECT_EQ(test::read_text(prefix / "share/zeq-codegen/static_runtime.S"), test::runtime_source());
  const std::string sdk = (prefix / SDK_ROOT).string();

  // From another directory, with nothing but the prefix: the installed SDK
  // and the installed runtime.
  const auto work = scratch / "work";
  std::filesystem::create_directories(work);
  const test::EnvChanges env = {{"TMPDIR", scratch.path().string()},
                                {"ZEQ_KERNEL_CACHE", (scratch / "cache").string()},
                                {"KVASSEL_SDK_ENABLED", std::nullopt},
                                {"ZEQ_LOG", std::nullopt}};
  const auto build =
      run_program({(prefix / "bin/zeq-codegen").string(), "p.zeqexe", "--sdk", sdk, "--tiles", "64"}, env, work);
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_TRUE(build.out.starts_with("package=p.zeqexe tiles=64 entry=0x")) << build.out;
  const auto show = run_program({(prefix / "bin/zeq-pkg").string(), "show", "p.zeqexe"}, env, work);
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("  Tiles:              64 (physical 0-63)\n"), std::string::npos) << show.out;
  const auto cache = run_program({(prefix / "bin/zeq-cache").string(), "verify"}, env, work);
  EXPECT_EQ(cache.status, 0) << cache.err;
  EXPECT_EQ(cache.out, "1 entry checked: 0 damaged\n");

  // The runtime the installed tool compiles is the installed one: break it
  // and the report names it.
  test::write_file(prefix / "share/zeq-codegen/static_runtime.S", "not an instruction\n");
  const auto broken =
      run_program({(prefix / "bin/zeq-codegen").string(), "q.zeqexe", "--sdk", sdk, "--tiles", "64"}, env, work);
  EXPECT_EQ(broken.status, 1);
  // (kvsc's own message about the source comes first, on the inherited stream.)
  const std::string runtime = (prefix / "share/zeq-codegen/static_runtime.S").string();
  EXPECT_NE(broken.err.find(runtime + ":1: unknown instruction"), std::string::npos) << broken.err;
  EXPECT_NE(broken.err.find("Error: compile " + runtime + "\n"), std::string::npos) << broken.err;

  // A copy of the installed tool outside its prefix has no runtime beside it:
  // it says where it looked, and never falls back to the build tree's source.
  // Given a runtime source, it builds.
  const auto moved = scratch / "moved" / "bin" / "zeq-codegen";
  std::filesystem::create_directories(moved.parent_path());
  std::filesystem::copy_file(prefix / "bin/zeq-codegen", moved);
  const auto lost = run_program({moved.string(), "r.zeqexe", "--sdk", sdk, "--tiles", "64"}, env, work);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(lost.err, "Error: built-in runtime source " +
                          (scratch / "moved/share/zeq-codegen/static_runtime.S").string() + " is missing\n");
  EXPECT_FALSE(std::filesystem::exists(work / "r.zeqexe"));
  const auto given = run_program({moved.string(), "r.zeqexe", "--sdk", sdk, "--tiles", "64", "--runtime-source",
                                  test::runtime_source_path().string()},
                                 env, work);
  EXPECT_EQ(given.status, 0) << given.err;

  // The pages are compressed as Debian's are, and each renders without a
  // warning.
  for (const char* page : PAGES) {
    const auto path = prefix / "share/man/man1" / (std::string(page) + ".1.gz");
    const auto text = run_program({"/bin/gzip", "-dc", path.string()});
    EXPECT_EQ(text.status, 0) << page << ": " << text.err;
    EXPECT_NE(text.out.find(".TH"), std::string::npos) << page;
  }
  if (std::filesystem::exists("/usr/bin/man")) {
    for (const char* page : PAGES) {
      const auto path = prefix / "share/man/man1" / (std::string(page) + ".1.gz");
      const auto man = test::render_man_page(path);
      EXPECT_EQ(man.status, 0) << page << ": " << man.err;
      EXPECT_EQ(man.err, "") << page;
      EXPECT_NE(man.out.find(std::string(page) + " - "), std::string::npos) << man.out;
    }
  }
}

// A package's files, as `dpkg-deb -c` lists them ("./usr/bin/zeq-pkg"),
// relative to /usr.
std::set<std::string> listed_files(const std::string& listing) {
  std::set<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("-")) {
      const std::string path = line.substr(line.rfind(' ') + 1);
      EXPECT_TRUE(path.starts_with("./usr/")) << line;
      files.insert(path.substr(std::string("./usr/").size()));
    }
  return files;
}

// packaging/build-debs of this build tree: the two packages, each with what
// `cmake --install` installs of its component, stripped, with the
// dependencies on shared libraries that dpkg-shlibdeps finds; made twice, the
// same bytes; unpacked, the tools build the default package with the stand-in
// as their SDK.
TEST(Install, DebianPackage) {
  test::ScratchDir scratch;
  const test::EnvChanges tools = {{"CMAKE", ZEQ_CMAKE}, {"SOURCE_DATE_EPOCH", std::nullopt}};
  for (const char* out : {"deb", "again"}) {
    const auto made = run_program({ZEQ_BUILD_DEBS, ZEQ_BINARY_DIR, (scratch / out).string()}, tools);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  const auto architecture = run_program({"/usr/bin/dpkg", "--print-architecture"});
  ASSERT_EQ(architecture.status, 0) << architecture.err;
  const std::string arch = architecture.out.substr(0, architecture.out.find('\n'));

  const auto root = scratch / "root";
  for (const auto& [package, expected] : {std::pair{"zeq-codegen", &CODEGEN_FILES}, {"zeq-sdk-stand-in", &SDK_FILES}}) {
    std::vector<std::filesystem::path> debs;
    for (const auto& entry : std::filesystem::directory_iterator(scratch / "deb")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(std::string(package) + "_" ZEQ_VERSION "-") && name.ends_with("_" + arch + ".deb"))
        debs.push_back(entry.path());
    }
    ASSERT_EQ(debs.size(), 1u) << package;
    const auto deb = debs.front();
    EXPECT_EQ(test::read_bytes(deb), test::read_bytes(scratch / "again" / deb.filename())) << package;

    // The files of the package's install component, as `cmake --install`
    // lays them out.
    const auto prefix = scratch / (std::string(package) + "-prefix");
    const auto install =
        run_program({ZEQ_CMAKE, "--install", ZEQ_BINARY_DIR, "--prefix", prefix.string(), "--component", package});
    ASSERT_EQ(install.status, 0) << install.err;
    const auto contents = run_program({"/usr/bin/dpkg-deb", "-c", deb.string()});
    ASSERT_EQ(contents.status, 0) << contents.err;
    const auto files = listed_files(contents.out);
    EXPECT_EQ(files, files_under(prefix)) << contents.out;
    EXPECT_TRUE(includes(files, *expected)) << contents.out;
    EXPECT_NE(contents.out.find("-rwxr-xr-x root/root"), std::string::npos) << contents.out;

    const auto maintainer = run_program({"/usr/bin/dpkg-deb", "-f", deb.string(), "Maintainer"});
    EXPECT_TRUE(maintainer.out.find('<') != std::string::npos && maintainer.out.find('@') != std::string::npos)
        << maintainer.out;
    const auto depends = run_program({"/usr/bin/dpkg-deb", "-f", deb.string(), "Depends"});
    EXPECT_EQ(depends.status, 0) << depends.err;
    EXPECT_NE(depends.out.find("libc6"), std::string::npos) << package << ": " << depends.out;
    EXPECT_NE(depends.out.find("libstdc++6"), std::string::npos) << package << ": " << depends.out;

    const auto unpacked = run_program({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  }
  // Stripped, dynamically linked programs.
  for (const char* program : PROGRAMS) {
    const auto sections =
        run_program({"/usr/bin/readelf", "--section-headers", "--dynamic", (root / "usr" / program).string()});
    ASSERT_EQ(sections.status, 0) << program << ": " << sections.err;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
    EXPECT_NE(sections.out.find("(NEEDED)"), std::string::npos) << program << " is not dynamic";
  }

  // The unpacked tools build the default package with their own runtime and
  // the stand-in's SDK root, and its symbols file.
  const test::EnvChanges env = {{"TMPDIR", scratch.path().string()},
                                {"ZEQ_KERNEL_CACHE", (scratch / "cache").string()},
                                {"KVASSEL_SDK_ENABLED", std::nullopt},
                                {"ZEQ_LOG", std::nullopt}};
  const auto build = run_program({(root / "usr/bin/zeq-codegen").string(), "p.zeqexe", "--sdk",
                                  (root / "usr" / SDK_ROOT).string(), "--tiles", "64", "--symbols", "p.sym"},
                                 env, scratch.path());
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(build.out, "package=p.zeqexe tiles=64 entry=0x4c018 program=0x4c110 completion=0x58000\n");
  const auto disasm = run_program(
      {(root / "usr/bin/zeq-pkg").string(), "disasm", "p.zeqexe", "--symbols", "p.sym", "--stop-address", "0x4c01c"},
      env, scratch.path());
  ASSERT_EQ(disasm.status, 0) << disasm.err;
  EXPECT_TRUE(disasm.out.ends_with("  <zeq_stack_static_start>:\n  0x0004c018  19f00000  setzi m15, 0x0\n"))
      << disasm.out;
}

}  // namespace
}  // namespace zeq::driver
