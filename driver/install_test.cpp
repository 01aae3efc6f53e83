// `cmake --install` into a scratch prefix, then the installed tools as a user
// runs them: zeq-codegen from another directory with the installed SDK
// stand-in and its installed default runtime, zeq-pkg on its package,
// zeq-cache on the cache the build filled, and the man pages. And the Debian package that `cpack -G DEB` makes of the
// same files, unpacked into a scratch root and used from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "testing/files.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq::driver {
namespace {

using test::run_program;

TEST(Install, InstalledToolsWorkFromTheirPrefix) {
  test::ScratchDir scratch;
  const auto prefix = scratch / "prefix";
  // As the README installs them: programs without their symbol tables.
  const auto install = run_program({ZEQ_CMAKE, "--install", ZEQ_BINARY_DIR, "--prefix", prefix.string(), "--strip"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char* program : {"bin/zeq-codegen", "bin/zeq-pkg", "bin/zeq-cache", "bin/kvsc", "bin/kvs-objdump"}) {
    const auto sections = run_program({"/usr/bin/readelf", "--section-headers", (prefix / program).string()});
    ASSERT_EQ(sections.status, 0) << program << ": " << sections.err;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
  }

  for (const char* file :
       {"bin/zeq-codegen", "bin/zeq-pkg", "bin/zeq-cache", "bin/kvsc", "bin/kvs-objdump",
        "share/zeq-codegen/static_runtime.S", "share/zeq-codegen/application.capnp", "share/man/man1/zeq-codegen.1",
        "share/man/man1/zeq-pkg.1", "share/man/man1/zeq-cache.1", "share/man/man1/kvsc.1",
        "share/man/man1/kvs-objdump.1", "share/bash-completion/completions/zeq-cache",
        "share/bash-completion/completions/zeq-codegen", "share/bash-completion/completions/zeq-pkg"})
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / file)) << file;
  EXPECT_EQ(test::read_text(prefix / "share/zeq-codegen/static_runtime.S"), test::runtime_source());

  // From another directory, with nothing but the prefix: the installed SDK
  // and the installed runtime.
  const auto work = scratch / "work";
  std::filesystem::create_directories(work);
  const test::EnvChanges env = {{"TMPDIR", scratch.path().string()},
                                {"ZEQ_KERNEL_CACHE", (scratch / "cache").string()},
                                {"KVASSEL_SDK_ENABLED", std::nullopt},
                                {"ZEQ_LOG", std::nullopt}};
  const auto build = run_program(
      {(prefix / "bin/zeq-codegen").string(), "p.zeqexe", "--sdk", prefix.string(), "--tiles", "64"}, env, work);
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
  const auto broken = run_program(
      {(prefix / "bin/zeq-codegen").string(), "q.zeqexe", "--sdk", prefix.string(), "--tiles", "64"}, env, work);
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
  const auto lost = run_program({moved.string(), "r.zeqexe", "--sdk", prefix.string(), "--tiles", "64"}, env, work);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_EQ(lost.err, "Error: built-in runtime source " +
                          (scratch / "moved/share/zeq-codegen/static_runtime.S").string() + " is missing\n");
  EXPECT_FALSE(std::filesystem::exists(work / "r.zeqexe"));
  const auto given = run_program({moved.string(), "r.zeqexe", "--sdk", prefix.string(), "--tiles", "64",
                                  "--runtime-source", test::runtime_source_path().string()},
                                 env, work);
  EXPECT_EQ(given.status, 0) << given.err;

  for (const char* page : {"zeq-codegen", "zeq-pkg", "zeq-cache", "kvsc", "kvs-objdump"}) {
    const auto text = test::read_text(prefix / "share/man/man1" / (std::string(page) + ".1"));
    EXPECT_NE(text.find(".TH"), std::string::npos) << page;
  }
  // Every installed page renders without a warning.
  if (std::filesystem::exists("/usr/bin/man")) {
    for (const char* page : {"zeq-codegen", "zeq-pkg", "zeq-cache", "kvsc", "kvs-objdump"}) {
      const auto path = prefix / "share/man/man1" / (std::string(page) + ".1");
      const auto man = run_program({"/usr/bin/man", "--warnings", "-l", path.string()},
                                   {{"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}});
      EXPECT_EQ(man.status, 0) << page << ": " << man.err;
      EXPECT_EQ(man.err, "") << page;
      EXPECT_NE(man.out.find(std::string(page) + " - "), std::string::npos) << man.out;
    }
  }
}

// The package's files, as `dpkg-deb -c` lists them: "./usr/bin/kvsc" and so on.
std::set<std::string> listed_files(const std::string& listing) {
  std::set<std::string> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("-")) files.insert(line.substr(line.rfind(' ') + 1));
  return files;
}

TEST(Install, DebianPackage) {
  test::ScratchDir scratch;
  const auto made = run_program({ZEQ_CPACK, "-G", "DEB", "--config", std::string(ZEQ_BINARY_DIR) + "/CPackConfig.cmake",
                                 "-B", (scratch / "deb").string()});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const auto architecture = run_program({"/usr/bin/dpkg", "--print-architecture"});
  ASSERT_EQ(architecture.status, 0) << architecture.err;
  const auto deb = scratch / "deb" /
                   ("zeq-codegen_" ZEQ_VERSION "_" + architecture.out.substr(0, architecture.out.find('\n')) + ".deb");
  ASSERT_TRUE(std::filesystem::is_regular_file(deb)) << made.out;

  const auto contents = run_program({"/usr/bin/dpkg-deb", "-c", deb.string()});
  ASSERT_EQ(contents.status, 0) << contents.err;
  EXPECT_EQ(
      listed_files(contents.out),
      (std::set<std::string>{"./usr/bin/kvs-objdump", "./usr/bin/kvsc", "./usr/bin/zeq-cache", "./usr/bin/zeq-codegen",
                             "./usr/bin/zeq-pkg", "./usr/share/bash-completion/completions/zeq-cache",
                             "./usr/share/bash-completion/completions/zeq-codegen",
                             "./usr/share/bash-completion/completions/zeq-pkg", "./usr/share/man/man1/kvs-objdump.1",
                             "./usr/share/man/man1/kvsc.1", "./usr/share/man/man1/zeq-cache.1",
                             "./usr/share/man/man1/zeq-codegen.1", "./usr/share/man/man1/zeq-pkg.1",
                             "./usr/share/zeq-codegen/application.capnp", "./usr/share/zeq-codegen/static_runtime.S"}))
      << contents.out;
  EXPECT_NE(contents.out.find("-rwxr-xr-x root/root"), std::string::npos) << contents.out;

  const auto root = scratch / "root";
  const auto unpacked = run_program({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // Stripped programs; dependencies exactly when a program needs a shared
  // library (a build with -DZEQ_STATIC_PROGRAMS=OFF or the sanitizers).
  bool dynamic = false;
  for (const char* program :
       {"usr/bin/zeq-codegen", "usr/bin/zeq-pkg", "usr/bin/zeq-cache", "usr/bin/kvsc", "usr/bin/kvs-objdump"}) {
    const auto sections =
        run_program({"/usr/bin/readelf", "--section-headers", "--dynamic", (root / program).string()});
    ASSERT_EQ(sections.status, 0) << program << ": " << sections.err;
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << program << " is not stripped";
    dynamic = dynamic || sections.out.find("(NEEDED)") != std::string::npos;
  }
  const auto depends = run_program({"/usr/bin/dpkg-deb", "-f", deb.string(), "Depends"});
  EXPECT_EQ(depends.status, 0) << depends.err;
  EXPECT_EQ(depends.out.find_first_not_of(" \n") == std::string::npos, !dynamic) << depends.out;

  // The unpacked tools build the default package with their own runtime and
  // SDK, and its symbols file.
  const test::EnvChanges env = {{"TMPDIR", scratch.path().string()},
                                {"ZEQ_KERNEL_CACHE", (scratch / "cache").string()},
                                {"KVASSEL_SDK_ENABLED", std::nullopt},
                                {"ZEQ_LOG", std::nullopt}};
  const auto build = run_program({(root / "usr/bin/zeq-codegen").string(), "p.zeqexe", "--sdk", (root / "usr").string(),
                                  "--tiles", "64", "--symbols", "p.sym"},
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
