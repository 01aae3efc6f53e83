// Whole builds with the SDK stand-in and the default runtime, run as the built
// binary: the summary line, the package, the kernel cache and error reports.
// Every package a build writes is run on the tile emulator (every tile must
// park with its completion word set); packages that must equal a clean
// build's byte for byte are covered by running the clean one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "support/bytes.hpp"
#include "testing/address_space.hpp"
#include "testing/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/files.hpp"
#include "testing/mount.hpp"
#include "testing/package_run.hpp"
#include "testing/pattern.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

extern char** environ;

namespace zeq::driver {
namespace {

using zeq::test::EnvChanges;
using zeq::test::expect_package_completes;
using zeq::test::read_text;
using zeq::test::run_program;
using zeq::test::ScratchDir;
using zeq::test::write_file;

const std::filesystem::path REAL_SDK = ZEQ_SDK_DIR;

// An SDK whose programs log each run to a file and then run the real ones.
struct CountingSdk {
  std::filesystem::path root;
  std::filesystem::path log;

  explicit CountingSdk(const std::filesystem::path& dir) : root(dir / "sdk"), log(dir / "sdk.log") {
    std::filesystem::create_directories(root / "bin");
    for (const char* program : {"kvsc", "kvs-objdump"}) {
      const auto path = root / "bin" / program;
      std::ofstream(path) << "#!/bin/sh\necho " << program << " >> '" << log.string() << "'\nexec '"
                          << (REAL_SDK / "bin" / program).string() << "' \"$@\"\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
  }

  std::string runs() const { return std::filesystem::exists(log) ? read_text(log) : ""; }
};

struct Workspace {
  ScratchDir scratch;
  EnvChanges env;
  Workspace() {
    env = {{"TMPDIR", scratch.path().string()},
           {"ZEQ_KERNEL_CACHE", (scratch.path() / "cache").string()},
           {"ZEQ_LOG", std::nullopt}};
  }
  std::string path(const std::string& name) const { return (scratch.path() / name).string(); }
};

const zeq::test::Pattern SUMMARY(
    "package=(.*) tiles=([0-9]+) entry=0x([0-9a-f]+) program=0x([0-9a-f]+) completion=0x58000\n");

TEST(Build, DefaultRuntimePackages) {
  for (const char* tiles : {"64", "1472"}) {
    Workspace ws;
    const std::string output = ws.path("p.zeqexe");
    std::vector<std::string> argv = {test::codegen_tool(), output, "--sdk", REAL_SDK.string()};
    if (std::string(tiles) != "1472") argv.insert(argv.end(), {"--tiles", tiles});
    auto run = run_program(argv, ws.env);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto summary = SUMMARY.match(run.out);
    ASSERT_TRUE(summary) << run.out;
    const auto& m = *summary;
    EXPECT_EQ(m[1], output);
    EXPECT_EQ(m[2], tiles);
    EXPECT_GE(std::stoul(m[3], nullptr, 16), 0x4C018u);
    EXPECT_LT(std::stoul(m[4], nullptr, 16), 0x58000u);
    EXPECT_EQ(std::stoul(m[4], nullptr, 16) % 4, 0u);
    EXPECT_EQ(run.err, "");
    // The build directory is created and left empty.
    EXPECT_TRUE(std::filesystem::is_empty(ws.scratch.path() / "zeq-stack-trivial-package"));

    auto decoded = run_program({"/bin/sh", "-c",
                                std::string("'") + ZEQ_CAPNP_TOOL + "' decode '" + ZEQ_SOURCE_DIR +
                                    "/package/application.capnp' Application < '" + output + "'"});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("target = \"zeq21\""), std::string::npos);
    EXPECT_NE(decoded.out.find("name = \"completion\""), std::string::npos);
    EXPECT_NE(decoded.out.find("name = \"run\""), std::string::npos);
    expect_package_completes(output);
  }
}

TEST(Build, SecondBuildUsesTheKernelCache) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  auto first =
      run_program({test::codegen_tool(), ws.path("a.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n");
  auto env = ws.env;
  env["ZEQ_LOG"] = "debug";
  auto second =
      run_program({test::codegen_tool(), ws.path("b.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n") << "no SDK program runs on a hit";
  EXPECT_NE(second.err.find("using cached kernel artifact"), std::string::npos) << second.err;
  EXPECT_EQ(read_text(ws.path("a.zeqexe")), read_text(ws.path("b.zeqexe")));
  expect_package_completes(ws.path("a.zeqexe"));
}

TEST(Build, ConcurrentBuildsShareOneCacheEntry) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  constexpr int BUILDS = 8;
  std::vector<zeq::test::ProgramRun> runs(BUILDS);
  std::vector<std::thread> threads;
  for (int i = 0; i < BUILDS; ++i)
    threads.emplace_back([&, i] {
      runs[i] = run_program({test::codegen_tool(), ws.path("p" + std::to_string(i) + ".zeqexe"), "--sdk",
                             sdk.root.string(), "--tiles", "128"},
                            ws.env);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < BUILDS; ++i) ASSERT_EQ(runs[i].status, 0) << runs[i].err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n") << "the compiler runs exactly once";
  const std::string first = read_text(ws.path("p0.zeqexe"));
  EXPECT_FALSE(first.empty());
  for (int i = 1; i < BUILDS; ++i) EXPECT_EQ(read_text(ws.path("p" + std::to_string(i) + ".zeqexe")), first) << i;
  expect_package_completes(ws.path("p0.zeqexe"));
}

TEST(Build, ErrorReports) {
  Workspace ws;
  const std::string no_complete = ws.path("no_complete.S");
  std::ofstream(no_complete) << "    .text\n    .globl zeq_stack_static_start\n"
                                "zeq_stack_static_start:\n    br m0\n";
  const std::string missing_dir_output = ws.path("missing/p.zeqexe");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{missing_dir_output, "--sdk", REAL_SDK.string(), "--tiles", "64"},
       "Error: create " + missing_dir_output + "\n\nCaused by:\n    No such file or directory\n"},
      {{ws.path("dir-output"), "--sdk", REAL_SDK.string(), "--tiles", "64"},
       "Error: create " + ws.path("dir-output") + "\n\nCaused by:\n    Is a directory\n"},
      // A name component too long is found only when the package is put in
      // place; that is still the step that creates it.
      {{ws.path(std::string(300, 'n')), "--sdk", REAL_SDK.string(), "--tiles", "64"},
       "Error: create " + ws.path(std::string(300, 'n')) + "\n\nCaused by:\n    File name too long\n"},
      {{ws.path("x.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64", "--runtime-source", no_complete},
       "Error: link error: missing retained symbol zeq_stack_static_complete\n"},
  };
  std::filesystem::create_directory(ws.path("dir-output"));
  for (const auto& c : cases) {
    std::vector<std::string> argv = {test::codegen_tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program(argv, ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(ws.path("x.zeqexe")));
}

// An SDK whose object-dump tool hands out the given bytes as the kernel
// object; the compiler and the metadata dump are the real ones.
struct ObjectSdk {
  std::filesystem::path root;

  ObjectSdk(const std::filesystem::path& dir, const std::vector<std::uint8_t>& object) : root(dir / "sdk") {
    std::filesystem::create_directories(root / "bin");
    const std::filesystem::path kernel = dir / "given.o";
    write_file(kernel, object);
    const auto script = [&](const char* program, const std::string& body) {
      const auto path = root / "bin" / program;
      std::ofstream(path) << "#!/bin/sh\n" << body << "exec '" << (REAL_SDK / "bin" / program).string() << "' \"$@\"\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    script("kvsc", "");
    script("kvs-objdump", "if [ \"$1\" = extract ]; then exec cat '" + kernel.string() + "'; fi\n");
  }
};

// Places in the runtime's kernel object, found through its own tables.
struct KernelLayout {
  std::vector<std::uint8_t> bytes;
  test::ElfView view;

  std::size_t section(std::string_view name) const {
    for (std::size_t i = 0; i < view.sections.size(); ++i)
      if (view.sections[i].name == name) return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  std::size_t symbol(std::string_view name) const {
    for (std::size_t i = 0; i < view.symbols.size(); ++i)
      if (view.symbols[i].name == name) return i;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  std::size_t header(std::size_t index, std::size_t field) const {
    return load_le32(bytes.data() + 32) + index * 40 + field;
  }
  std::size_t symbol_entry(std::size_t index, std::size_t field) const {
    return load_le32(bytes.data() + header(section(".symtab"), 16)) + index * 16 + field;
  }
};

using Damage = std::function<void(std::vector<std::uint8_t>&, const KernelLayout&)>;

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  store_le<std::uint16_t>(bytes.data() + at, value);
}
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  store_le32(bytes.data() + at, value);
}

Damage name_past_strings(std::string symbol) {
  return [symbol](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
    put32(bytes, k.symbol_entry(k.symbol(symbol), 0), 0x10000);
  };
}

// The section's contents, compressed with `stream` (zlib, type 1, or zstd,
// type 2) behind an ELF32 compression header, moved to the end of the file.
Damage compressed(std::string section, std::uint32_t type,
                  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> stream) {
  return [=](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
    const std::size_t index = k.section(section);
    const std::vector<std::uint8_t>& contents = k.view.sections[index].bytes;
    std::vector<std::uint8_t> stored;
    for (std::uint32_t word : {type, static_cast<std::uint32_t>(contents.size()), 1u}) append_le32(stored, word);
    const std::vector<std::uint8_t> packed = stream(contents);
    stored.insert(stored.end(), packed.begin(), packed.end());
    put32(bytes, k.header(index, 8), k.view.sections[index].flags | 0x800);  // SHF_COMPRESSED
    put32(bytes, k.header(index, 16), static_cast<std::uint32_t>(bytes.size()));
    put32(bytes, k.header(index, 20), static_cast<std::uint32_t>(stored.size()));
    bytes.insert(bytes.end(), stored.begin(), stored.end());
  };
}

// Kernel objects with one damage each that the linking rules meet either
// not at all (the package is the one the undamaged object gives) or only
// after a link rule of their own ends the build with its message.
TEST(Build, DamagedKernelObjects) {
  const auto runtime = test::assemble_runtime();
  ASSERT_TRUE(runtime.has_value());
  const KernelLayout kernel{runtime->object, runtime->view};
  const auto build = [](const std::vector<std::uint8_t>& object) {
    Workspace ws;
    const ObjectSdk sdk(ws.scratch.path(), object);
    auto run =
        run_program({test::codegen_tool(), ws.path("p.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, ws.env);
    return std::pair(run, std::filesystem::exists(ws.path("p.zeqexe")) ? read_text(ws.path("p.zeqexe")) : "");
  };
  const auto [clean_run, clean] = build(kernel.bytes);
  ASSERT_EQ(clean_run.status, 0) << clean_run.err;
  ASSERT_FALSE(clean.empty());

  const auto zlib = [](std::span<const std::uint8_t> bytes) { return test::zlib_compress(bytes); };
  const auto zstd = [](std::span<const std::uint8_t> bytes) { return test::zstd_compress(bytes); };
  const auto corrupt = [](std::span<const std::uint8_t> bytes) {
    return std::vector<std::uint8_t>(bytes.size(), 0xee);
  };
  struct Case {
    std::string name;
    Damage damage;
    std::string err;  // empty: the undamaged object's package
  };
  const std::string NO_START = "Error: link error: missing retained symbol zeq_stack_static_start\n";
  const std::vector<Case> cases = {
      {"an unused symbol's name offset past the string table", name_past_strings("context"), ""},
      {"a string table whose last byte is not NUL",
       [](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
         const std::size_t strtab = k.section(".strtab");
         bytes[load_le32(bytes.data() + k.header(strtab, 16)) + k.view.sections[strtab].size - 1] = 'x';
       },
       ""},
      {"an unused symbol's section index out of range",
       [](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
         put16(bytes, k.symbol_entry(k.symbol("context"), 14), 50);
       },
       ""},
      {"the null section's name offset out of range",
       [](std::vector<std::uint8_t>& bytes, const KernelLayout& k) { put32(bytes, k.header(0, 0), 0x4000006); }, ""},
      {"symbol names compressed with zlib", compressed(".strtab", 1, zlib), ""},
      {"symbol names compressed with zstd", compressed(".strtab", 2, zstd), ""},
      {"section names compressed with zlib", compressed(".shstrtab", 1, zlib), ""},
      {"section names compressed with zstd", compressed(".shstrtab", 2, zstd), ""},
      {"object type 2", [](std::vector<std::uint8_t>& bytes, const KernelLayout&) { put16(bytes, 16, 2); }, ""},
      // The rules skip a symbol whose name cannot be read, and then miss it.
      {"the retained symbol's name offset past the string table", name_past_strings("zeq_stack_static_complete"),
       "Error: link error: missing retained symbol zeq_stack_static_complete\n"},
      {"symbol names that cannot be decompressed", compressed(".strtab", 1, corrupt), NO_START},
      {"no symbol names at all",
       [](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
         put32(bytes, k.header(k.section(".symtab"), 24), 0);  // sh_link
       },
       NO_START},
      {"the entry's section not allocated, and a file symbol's name past the string table",
       [](std::vector<std::uint8_t>& bytes, const KernelLayout& k) {
         const std::size_t text = k.section(".text");
         put32(bytes, k.header(text, 8), k.view.sections[text].flags & ~2u);  // SHF_ALLOC
         name_past_strings("static_runtime.S")(bytes, k);
       },
       "Error: link error: missing entry symbol zeq_stack_static_start\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = kernel.bytes;
    c.damage(bytes, kernel);
    ASSERT_NE(bytes, kernel.bytes);
    const auto [run, package] = build(bytes);
    if (c.err.empty()) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(package == clean) << "the package differs from the undamaged object's";
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, c.err);
      EXPECT_TRUE(package.empty());
    }
  }
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// An output that is one of the build's inputs, or the other output, is
// refused before anything runs: the same path, another name of the same file
// (a symbolic or hard link), or for files that do not exist yet, the same
// place written another way.
TEST(Build, OutputsThatAreInputsAreRefused) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  const std::string source = ws.path("runtime.S");
  const std::string text = zeq::test::runtime_source();
  const std::string package = ws.path("p.zeqexe");
  std::filesystem::create_symlink(source, ws.path("source-link"));
  std::filesystem::create_directory(ws.path("sub"));
  // Names that do not exist yet, which the kernel resolves through links: a
  // dangling link to the map, and ".." taken after a link to a deeper directory.
  std::filesystem::create_symlink("m.txt", ws.path("dangling.zeqexe"));
  std::filesystem::create_directories(ws.path("real/deeper"));
  std::filesystem::create_directory_symlink("real/deeper", ws.path("via"));
  const std::string kvsc = (sdk.root / "bin/kvsc").string();
  const std::string objdump = (sdk.root / "bin/kvs-objdump").string();
  const std::string kvsc_bytes = read_text(kvsc);
  const std::string objdump_bytes = read_text(objdump);
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> map;
    std::string err;
    std::optional<std::string> symbols = std::nullopt;
  };
  const Case cases[] = {
      {"output is the source", source, std::nullopt,
       "Error: output " + source + " is the runtime source " + source + "\n"},
      {"output is a link to the source", ws.path("source-link"), std::nullopt,
       "Error: output " + ws.path("source-link") + " is the runtime source " + source + "\n"},
      {"output is a hard link of the source", ws.path("hard-link"), std::nullopt,
       "Error: output " + ws.path("hard-link") + " is the runtime source " + source + "\n"},
      {"map is the source", package, source, "Error: map " + source + " is the runtime source " + source + "\n"},
      {"map is the output", package, package, "Error: map " + package + " is the output " + package + "\n"},
      {"map is the output, written another way", package, ws.path("sub/../p.zeqexe"),
       "Error: map " + ws.path("sub/../p.zeqexe") + " is the output " + package + "\n"},
      {"output is a dangling link to the map", ws.path("dangling.zeqexe"), ws.path("m.txt"),
       "Error: map " + ws.path("m.txt") + " is the output " + ws.path("dangling.zeqexe") + "\n"},
      {"output is the map through a link and ..", ws.path("via/../x.zeqexe"), ws.path("real/x.zeqexe"),
       "Error: map " + ws.path("real/x.zeqexe") + " is the output " + ws.path("via/../x.zeqexe") + "\n"},
      {"output is the SDK compiler", kvsc, std::nullopt,
       "Error: output " + kvsc + " is the SDK compiler " + kvsc + "\n"},
      {"map is the SDK object-dump tool", package, objdump,
       "Error: map " + objdump + " is the SDK object-dump tool " + objdump + "\n"},
      {"symbols file is the source", package, std::nullopt,
       "Error: symbols file " + source + " is the runtime source " + source + "\n", source},
      {"symbols file is the output", package, std::nullopt,
       "Error: symbols file " + ws.path("sub/../p.zeqexe") + " is the output " + package + "\n",
       ws.path("sub/../p.zeqexe")},
      {"symbols file is the map", package, ws.path("p.map"),
       "Error: symbols file " + ws.path("p.map") + " is the map " + ws.path("p.map") + "\n", ws.path("p.map")},
      {"symbols file is the SDK compiler", package, "-",
       "Error: symbols file " + kvsc + " is the SDK compiler " + kvsc + "\n", kvsc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(source, text);
    std::filesystem::remove(ws.path("hard-link"));
    std::filesystem::create_hard_link(source, ws.path("hard-link"));
    std::vector<std::string> argv = {test::codegen_tool(), c.output, "--sdk", sdk.root.string(), "--tiles", "64",
                                     "--runtime-source",   source};
    if (c.map) argv.insert(argv.end(), {"--map", *c.map});
    if (c.symbols) argv.insert(argv.end(), {"--symbols", *c.symbols});
    auto run = run_program(argv, ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_text(source), text);
    EXPECT_EQ(read_text(kvsc), kvsc_bytes);
    EXPECT_EQ(read_text(objdump), objdump_bytes);
    EXPECT_FALSE(std::filesystem::exists(package));
    EXPECT_FALSE(std::filesystem::exists(ws.path("m.txt")));
    EXPECT_FALSE(std::filesystem::exists(ws.path("real/x.zeqexe")));
    EXPECT_EQ(sdk.runs(), "") << "nothing runs before the refusal";
  }
  EXPECT_FALSE(std::filesystem::exists(ws.path("p.map")));
  // Distinct files are built as usual.
  auto run = run_program({test::codegen_tool(), package, "--sdk", sdk.root.string(), "--tiles", "64",
                          "--runtime-source", source, "--map", ws.path("p.map"), "--symbols", ws.path("p.sym")},
                         ws.env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(read_text(ws.path("p.map")).empty());
  EXPECT_FALSE(read_text(ws.path("p.sym")).empty());
}

// The map and the symbols file are put in place only once the package is: a
// package write that fails leaves no new map or symbols file, and old ones
// as they were.
TEST(Build, FailedPackageWriteLeavesNoMap) {
  Workspace ws;
  const std::string output = ws.path("p.zeqexe");
  const std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -f 200; exec \"$0\" \"$@\""};
  for (const bool old_map : {false, true}) {
    SCOPED_TRACE(old_map ? "an old map" : "no old map");
    const std::string map = ws.path("p.map");
    const std::string symbols = ws.path("p.sym");
    if (old_map) write_file(map, "the old map\n");
    if (old_map) write_file(symbols, "the old symbols\n");
    std::vector<std::string> argv = limited;
    argv.insert(argv.end(),
                {test::codegen_tool(), output, "--sdk", REAL_SDK.string(), "--map", map, "--symbols", symbols});
    auto run = run_program(argv, ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("package write failed: " + output + ": File too large"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(output));
    if (old_map) {
      EXPECT_EQ(read_text(map), "the old map\n");
      EXPECT_EQ(read_text(symbols), "the old symbols\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(map));
      EXPECT_FALSE(std::filesystem::exists(symbols));
    }
    std::set<std::string> expected = {"cache", "zeq-stack-trivial-package"};
    if (old_map) expected.insert({"p.map", "p.sym"});
    EXPECT_EQ(names_in(ws.scratch.path()), expected);
  }
}

// The build directory only has to exist. Another user's file in its place in
// a shared temporary directory does not stop a build that must compile, and
// is left as it was; a build directory that cannot be made for another
// reason is an error that names it.
TEST(Build, BuildDirectoryTakenByAnotherUsersFile) {
  Workspace ws;
  const auto taken = ws.scratch.path() / "zeq-stack-trivial-package";
  write_file(taken, "someone else's\n");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  }
  auto run =
      run_program({test::codegen_tool(), ws.path("p.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_package_completes(ws.path("p.zeqexe"));
  EXPECT_EQ(read_text(taken), "someone else's\n");
  struct stat status {};
  ASSERT_EQ(::stat(taken.c_str(), &status), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 65534u);
  }

  // TMPDIR itself is a file: nothing can be made under it.
  EnvChanges env = ws.env;
  env["TMPDIR"] = ws.path("p.zeqexe");
  env["ZEQ_KERNEL_CACHE"] = ws.path("other-cache");
  auto blocked =
      run_program({test::codegen_tool(), ws.path("q.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64"}, env);
  EXPECT_EQ(blocked.status, 1);
  const std::string message = "Not a directory";
  const std::string source = zeq::test::runtime_source_path().string();
  EXPECT_EQ(blocked.err,
            "Error: compile " + source + "\n\nCaused by:\n    0: I/O error: " + message + "\n    1: " + message + "\n");
}

// The compiler shares the tool's standard error, so its file:line message comes
// first; a failed compile is never cached as a hit.
TEST(Build, RuntimeSourceWithSyntaxError) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  const std::string source = ws.path("broken.S");
  std::ofstream(source) << "    .text\n    .globl zeq_stack_static_start\nzeq_stack_static_start:\n"
                           "    frobnicate m1\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto run = run_program({test::codegen_tool(), ws.path("p.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64",
                            "--runtime-source", source},
                           ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string report =
        "Error: compile " + source + "\n\nCaused by:\n    tool failed: kvsc exited with exit status: 1\n";
    ASSERT_GE(run.err.size(), report.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - report.size()), report) << run.err;
    EXPECT_NE(run.err.find(source + ":4: "), std::string::npos) << run.err;
  }
  EXPECT_EQ(sdk.runs(), "kvsc\nkvsc\n");
  EXPECT_FALSE(std::filesystem::exists(ws.path("p.zeqexe")));
}

// ---- Output and cache integrity: what an interrupted, failed or racing build leaves behind.

// True when `dir` offers unnamed temporary files: only then does a killed
// build leave no file at all beside its output.
bool has_unnamed_files(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a started tool joins the test's process group or, as a shell
// starts a job, gets one of its own: signalling that group is what a
// terminal's Ctrl-C does.
enum class ProcessGroup { Shared, Own };

// The tool started in the background, its standard input and output on
// /dev/null, its standard error into `err`.
pid_t start_tool(const std::vector<std::string>& argv, const EnvChanges& changes,
                 ProcessGroup group = ProcessGroup::Shared, const std::filesystem::path& err = "/dev/null") {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (const auto equals = text.find('='); equals != std::string::npos)
      merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      merged[name] = *value;
    else
      merged.erase(name);
  }
  std::vector<std::string> environment;
  for (const auto& [name, value] : merged) environment.push_back(name + "=" + value);
  std::vector<std::string> arguments = argv;
  std::vector<char*> argp, envp;
  for (auto& argument : arguments) argp.push_back(argument.data());
  argp.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (group == ProcessGroup::Own) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A package built from the default runtime in a cache of its own: what any
// build of it must write, byte for byte.
std::string clean_package(const std::string& tiles) {
  Workspace ws;
  auto run = run_program({test::codegen_tool(), ws.path("clean.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", tiles},
                         ws.env);
  EXPECT_EQ(run.status, 0) << run.err;
  expect_package_completes(ws.path("clean.zeqexe"));
  return read_text(ws.path("clean.zeqexe"));
}

// A write that fails part way (a file size limit, a full file system) leaves
// the previous package in place byte for byte and nothing beside it, and the
// failure is an error report with status 1 that names the package.
TEST(Build, FailedWritesKeepThePreviousPackage) {
  Workspace ws;
  const auto out = ws.scratch.path() / "out";
  std::filesystem::create_directory(out);
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;  // runs the tool's argv after it
    std::string cause;
  };
  std::optional<zeq::test::ScopedMount> full;
  std::vector<Case> cases = {
      // dash's ulimit counts 512-byte blocks: writes past 100 KiB fail.
      {"file size limit", {"/bin/sh", "-c", "ulimit -f 200; exec \"$0\" \"$@\""}, "File too large"},
  };
  // A small tmpfs fills up; mounting it needs privilege.
  if (auto mounted = zeq::test::ScopedMount::tmpfs(out, 128 << 10)) {
    full.emplace(std::move(*mounted));
    cases.push_back({"full file system", {}, "No space left on device"});
  } else {
    std::cerr << "no full-file-system case: " << mounted.error() << "\n";
  }
  const std::string output = (out / "p.zeqexe").string();
  auto previous = run_program({test::codegen_tool(), output, "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(previous.status, 0) << previous.err;
  expect_package_completes(output);
  const std::string old = read_text(output);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.wrapper;
    argv.insert(argv.end(), {test::codegen_tool(), output, "--sdk", REAL_SDK.string()});
    auto run = run_program(argv, ws.env);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: Cap'n Proto error: package write failed: " + output + ": " + c.cause +
                           "\n\nCaused by:\n    package write failed: " + output + ": " + c.cause + "\n");
    EXPECT_EQ(read_text(output), old);
    EXPECT_EQ(names_in(out), std::set<std::string>{"p.zeqexe"});
  }
}

// Builds killed at random moments of a 1472-tile write leave either the
// previous package or the complete new one, and no file beside it.
TEST(Build, KilledBuildsNeverLeaveAPartialPackage) {
  Workspace ws;
  const auto out = ws.scratch.path() / "out";
  std::filesystem::create_directory(out);
  const std::string output = (out / "p.zeqexe").string();
  const std::vector<std::string> argv = {test::codegen_tool(), output, "--sdk", REAL_SDK.string()};
  auto small = run_program({test::codegen_tool(), output, "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(small.status, 0) << small.err;  // also warms the kernel cache
  expect_package_completes(output);
  const std::string old = read_text(output);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(run_program(argv, ws.env).status, 0);
  const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::string complete = read_text(output);
  ASSERT_EQ(complete, clean_package("1472"));
  const bool unnamed = has_unnamed_files(out);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, duration.count() * 5 / 4);
  int interrupted = 0;
  for (int attempt = 0; attempt < 30; ++attempt) {
    SCOPED_TRACE(attempt);
    write_file(output, old);
    const pid_t pid = start_tool(argv, ws.env);
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>(delay(random)));
    ::kill(pid, SIGKILL);
    const int status = wait_for(pid);
    if (WIFSIGNALED(status)) ++interrupted;
    const std::string now = read_text(output);
    EXPECT_TRUE(now == old || now == complete) << now.size() << " bytes";
    if (unnamed) {
      // The complete package has a name of its own only between two calls
      // (link, rename); a kill that lands there leaves that name behind.
      for (const std::string& name : names_in(out)) {
        if (name == "p.zeqexe") continue;
        const bool named_before_rename =
            name.starts_with(".zeq.") && name.ends_with(".tmp") && now == old && read_text(out / name) == complete;
        EXPECT_TRUE(named_before_rename) << "stray file " << name;
        std::filesystem::remove(out / name);
      }
    }
  }
  EXPECT_GT(interrupted, 0) << "no build was killed before it ended";
}

// True once `pid` holds a file open inside `dir`, as /proc shows its descriptors.
bool holds_file_in(pid_t pid, const std::filesystem::path& dir) {
  std::error_code code;
  const std::string prefix = dir.string() + "/";
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", code), end; !code && it != end;
       it.increment(code)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(it->path(), ignored).string().starts_with(prefix)) return true;
  }
  return false;
}

// Two builds write one path at once: a 1472-tile build is stopped as soon as
// it has its output open, a 64-tile build runs to the end meanwhile, and the
// first then finishes. Both succeed; the path holds a complete package at
// every moment, and no file stays beside it.
TEST(Build, ConcurrentBuildsToOnePathLeaveOneCompletePackage) {
  Workspace ws;
  const auto out = ws.scratch.path() / "out";
  std::filesystem::create_directory(out);
  const std::string output = (out / "p.zeqexe").string();
  const std::string large = clean_package("1472");
  const std::string small = clean_package("64");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto previous = run_program({test::codegen_tool(), output, "--sdk", REAL_SDK.string(), "--tiles", "128"}, ws.env);
    ASSERT_EQ(previous.status, 0) << previous.err;
    const std::string old = read_text(output);
    // On a busy machine the build may end unseen; it is then simply tried again.
    pid_t pid = -1;
    bool caught = false;
    for (int start = 0; start < 20 && !caught; ++start) {
      pid = start_tool({test::codegen_tool(), output, "--sdk", REAL_SDK.string()}, ws.env);
      ASSERT_GT(pid, 0);
      while (!caught) {
        caught = holds_file_in(pid, out) && ::kill(pid, SIGSTOP) == 0;
        if (!caught && ::waitpid(pid, nullptr, WNOHANG) == pid) break;  // ended before it was caught
      }
      if (!caught) write_file(output, old);
    }
    ASSERT_TRUE(caught) << "no build was caught with its output open";
    const std::string during = read_text(output);
    EXPECT_TRUE(during == old || during == large) << "a build in its write left " << during.size() << " bytes";

    auto second = run_program({test::codegen_tool(), output, "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(read_text(output), small);
    ::kill(pid, SIGCONT);
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string now = read_text(output);
    EXPECT_TRUE(now == large || now == small) << now.size() << " bytes";
    EXPECT_EQ(names_in(out), std::set<std::string>{"p.zeqexe"});
  }
}

// SIGINT to the build's process group (Ctrl-C), or SIGTERM to the build or
// to its group, while the compiler runs: the build removes what it made and
// ends by that signal (status 128 + the signal to a shell), with no error
// report for the compiler's death. The old package, map and symbols file
// stay as they were, nothing is left beside them, and the build directory
// stays empty.
TEST(Build, InterruptedBuildsEndByTheSignalAndLeaveNothing) {
  Workspace ws;
  const auto sdk = ws.scratch.path() / "sdk";
  const auto started = ws.scratch.path() / "kvsc-started";
  std::filesystem::create_directories(sdk / "bin");
  // The compiler says it runs, then takes its time, as a shell script
  // around a slow compiler would.
  write_file(sdk / "bin/kvsc", "#!/bin/sh\n: > '" + started.string() + "'\nsleep 30\n");
  write_file(sdk / "bin/kvs-objdump", "#!/bin/sh\nexit 1\n");
  test::make_executable(sdk / "bin/kvsc");
  test::make_executable(sdk / "bin/kvs-objdump");
  const auto out = ws.scratch.path() / "out";
  std::filesystem::create_directory(out);
  write_file(out / "p.zeqexe", "the old package");
  write_file(out / "p.map", "the old map");
  write_file(out / "p.sym", "the old symbols");
  struct Case {
    std::string name;
    int signal;
    bool group;
  };
  for (const Case& c : {Case{"SIGINT to the group", SIGINT, true}, Case{"SIGTERM to the group", SIGTERM, true},
                        Case{"SIGTERM to the build", SIGTERM, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(started);
    const auto err = ws.scratch.path() / "err";
    const pid_t pid = start_tool({test::codegen_tool(), (out / "p.zeqexe").string(), "--sdk", sdk.string(), "--map",
                                  (out / "p.map").string(), "--symbols", (out / "p.sym").string()},
                                 ws.env, ProcessGroup::Own, err);
    ASSERT_GT(pid, 0);
    for (int waited = 0; !std::filesystem::exists(started) && waited < 3000; ++waited) ::usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(started)) << "the compiler never started";
    ::kill(c.group ? -pid : pid, c.signal);
    const int status = wait_for(pid);
    ::kill(-pid, SIGKILL);  // a compiler that outlives its build
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(read_text(err), "");
    EXPECT_EQ(read_text(out / "p.zeqexe"), "the old package");
    EXPECT_EQ(read_text(out / "p.map"), "the old map");
    EXPECT_EQ(read_text(out / "p.sym"), "the old symbols");
    EXPECT_EQ(names_in(out), (std::set<std::string>{"p.map", "p.sym", "p.zeqexe"}));
    EXPECT_EQ(names_in(ws.scratch.path() / "zeq-stack-trivial-package"), std::set<std::string>{});
    // The fill's staging directory goes too: the cache holds only the lock.
    for (const std::string& name : names_in(ws.scratch.path() / "cache")) EXPECT_TRUE(name.ends_with(".lock")) << name;
  }
}

// The default runtime with `count` more instructions at the end of its code,
// under a label of their own: a source whose package, map and symbols file
// all differ from the other counts'.
std::string runtime_variant(int count) {
  std::string text = zeq::test::runtime_source() + "\n        .text\nzeq_variant_" + std::to_string(count) + ":\n";
  for (int i = 0; i < count; ++i) text += "        setzi m12, 0\n";
  return text;
}

// Builds of three sources at once into one OUTPUT, with a map and a symbols
// file beside it: whatever order they finish in, the three files left
// afterwards are all of one build.
TEST(Build, RacingBuildsLeaveTheFilesOfOneBuild) {
  Workspace ws;
  const auto out = ws.scratch.path() / "out";
  std::filesystem::create_directory(out);
  const std::string package = (out / "p.zeqexe").string();
  const std::string map = (out / "p.map").string();
  const std::string symbols = (out / "p.sym").string();
  constexpr int SOURCES = 3;
  const auto argv = [&](int source) {
    return std::vector<std::string>{test::codegen_tool(),
                                    package,
                                    "--sdk",
                                    REAL_SDK.string(),
                                    "--tiles",
                                    "64",
                                    "--runtime-source",
                                    ws.path("v" + std::to_string(source) + ".S"),
                                    "--map",
                                    map,
                                    "--symbols",
                                    symbols};
  };
  // What each source's build writes, one after the other (which fills the cache).
  std::vector<std::array<std::string, 3>> sets;
  for (int source = 0; source < SOURCES; ++source) {
    write_file(ws.path("v" + std::to_string(source) + ".S"), runtime_variant(source + 1));
    auto run = run_program(argv(source), ws.env);
    ASSERT_EQ(run.status, 0) << run.err;
    sets.push_back({read_text(package), read_text(map), read_text(symbols)});
  }
  for (int a = 0; a < SOURCES; ++a)
    for (int b = 0; b < a; ++b)
      for (int file = 0; file < 3; ++file) ASSERT_NE(sets[a][file], sets[b][file]) << "file " << file;

  constexpr int BUILDS = 32;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<pid_t> pids;
    for (int build = 0; build < BUILDS; ++build) pids.push_back(start_tool(argv(build % SOURCES), ws.env));
    for (const pid_t pid : pids) {
      ASSERT_GT(pid, 0);
      const int status = wait_for(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const std::array<std::string, 3> left = {read_text(package), read_text(map), read_text(symbols)};
    EXPECT_NE(std::find(sets.begin(), sets.end(), left), sets.end()) << "the package, map and symbols file are mixed";
    EXPECT_EQ(names_in(out), (std::set<std::string>{"p.map", "p.sym", "p.zeqexe"}));
  }
}

// OUTPUT as a FIFO whose reader goes away: the broken pipe is an error
// report with status 1, not a death by SIGPIPE.
TEST(Build, BrokenPipeIsAnError) {
  Workspace ws;
  const std::string fifo = ws.path("p.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char bytes[100];
    EXPECT_GT(::read(fd, bytes, sizeof bytes), 0);
    ::close(fd);
  });
  auto run = run_program({test::codegen_tool(), fifo, "--sdk", REAL_SDK.string()}, ws.env);
  reader.join();
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: Cap'n Proto error: package write failed: " + fifo +
                         ": Broken pipe\n\nCaused by:\n"
                         "    package write failed: " +
                         fifo + ": Broken pipe\n");
}

// A summary line that cannot be written (standard output full or closed) is
// an error with status 1; the package itself is complete.
TEST(Build, LostSummaryLineIsAnError) {
  const std::string package = clean_package("64");
  struct Case {
    std::string redirection;
    std::string cause;
  };
  for (const Case& c : {Case{">/dev/full", "No space left on device"}, Case{">&-", "Bad file descriptor"}}) {
    SCOPED_TRACE(c.redirection);
    Workspace ws;
    auto run = run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirection, test::codegen_tool(),
                            ws.path("p.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64"},
                           ws.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: write standard output\n\nCaused by:\n    " + c.cause + "\n");
    EXPECT_EQ(read_text(ws.path("p.zeqexe")), package);
  }
}

// A runtime source given as a process substitution is read once: the build
// compiles what the key was computed from, and the entry it fills serves the
// same text from a regular file.
TEST(Build, ProcessSubstitutionSourceNeverPoisonsTheKey) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  auto piped = run_program(
      {"/bin/bash", "-c", "exec \"$0\" \"$1\" --sdk \"$2\" --tiles 64 --runtime-source <(cat \"$3\")",
       test::codegen_tool(), ws.path("piped.zeqexe"), sdk.root.string(), zeq::test::runtime_source_path().string()},
      ws.env);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n");
  auto regular = run_program(
      {test::codegen_tool(), ws.path("regular.zeqexe"), "--sdk", sdk.root.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(regular.status, 0) << regular.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\n") << "the default runtime hits the piped text's entry";
  const std::string package = clean_package("64");
  EXPECT_EQ(read_text(ws.path("piped.zeqexe")), package);
  EXPECT_EQ(read_text(ws.path("regular.zeqexe")), package);
}

// A runtime source edited while kvsc runs fails the build and leaves nothing
// under the key of the text read first: that text builds afresh into the
// package it always gives. The edit is an editor's save (a new file), or a
// compiler wrapper's cp -p aside, edit, compile and cp -p back, which puts
// back the inode, size, bytes and modification time.
TEST(Build, SourceEditedDuringTheCompileNeverPoisonsTheKey) {
  struct Case {
    std::string name;
    std::string edit;  // shell commands on "$src"
  };
  const Case cases[] = {
      {"saved by an editor", "sed -i 's/setzi   m14, 1$/setzi   m14, 7/' \"$src\"\n"},
      {"edited and put back with cp -p",
       "cp -p \"$src\" \"$src.orig\"\n"
       "sed 's/setzi   m14, 1$/setzi   m14, 7/' \"$src.orig\" > \"$src.new\"\n"
       "cat \"$src.new\" > \"$src\"\n"
       "'" +
           (REAL_SDK / "bin" / "kvsc").string() +
           "' \"$@\" || exit\n"
           "cp -p \"$src.orig\" \"$src\"\n"
           "rm -f \"$src.orig\" \"$src.new\"\n"
           "exit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const std::filesystem::path root = ws.scratch.path() / "editing-sdk";
    const std::filesystem::path edit = ws.scratch.path() / "edit";
    std::filesystem::create_directories(root / "bin");
    for (const char* program : {"kvsc", "kvs-objdump"}) {
      const auto path = root / "bin" / program;
      std::ofstream script(path);
      script << "#!/bin/sh\n";
      if (std::string(program) == "kvsc")
        script << "if [ -f '" << edit.string() << "' ]; then\n"
               << "  src=; prev=; for a in \"$@\"; do [ \"$a\" = -o ] && src=$prev; prev=$a; done\n"
               << c.edit << "fi\n";
      script << "exec '" << (REAL_SDK / "bin" / program).string() << "' \"$@\"\n";
      script.close();
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const std::string source = ws.path("runtime.S");
    const std::string text = zeq::test::runtime_source();
    ASSERT_NE(text.find("setzi   m14, 1\n"), std::string::npos) << "the runtime no longer sets its completion value so";
    write_file(source, text);
    write_file(edit, "");
    const std::vector<std::string> argv = {
        test::codegen_tool(), ws.path("p.zeqexe"), "--sdk", root.string(), "--tiles", "64", "--runtime-source", source};
    auto edited = run_program(argv, ws.env);
    EXPECT_EQ(edited.status, 1);
    const std::string message = "source " + source + " changed while it was compiled";
    EXPECT_EQ(edited.err, "Error: compile " + source + "\n\nCaused by:\n    0: I/O error: " + message +
                              "\n    1: " + message + "\n");

    std::filesystem::remove(edit);
    write_file(source, text);
    auto again = run_program(argv, ws.env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(read_text(ws.path("p.zeqexe")) == clean_package("64")) << "a package built from the edited text";
  }
}

// A cached object damaged so that it still parses is not reused: the entry
// is built again and the package is the one a clean build writes.
TEST(Build, CorruptObjectInTheCacheIsRebuilt) {
  Workspace ws;
  CountingSdk sdk(ws.scratch.path());
  const std::vector<std::string> argv = {test::codegen_tool(), ws.path("p.zeqexe"), "--sdk",
                                         sdk.root.string(),    "--tiles",           "64"};
  ASSERT_EQ(run_program(argv, ws.env).status, 0);
  const std::string package = read_text(ws.path("p.zeqexe"));
  std::filesystem::path object;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ws.scratch.path() / "cache"))
    if (entry.path().filename() == "kernel.o") object = entry.path();
  ASSERT_FALSE(object.empty());
  std::vector<std::uint8_t> bytes = zeq::test::read_bytes(object);
  auto view = zeq::test::read_elf(bytes);
  ASSERT_TRUE(view.has_value());
  const auto text = std::find_if(view->sections.begin(), view->sections.end(),
                                 [](const auto& section) { return section.name == ".text"; });
  ASSERT_NE(text, view->sections.end());
  const auto at = std::search(bytes.begin(), bytes.end(), text->bytes.begin(), text->bytes.end());
  ASSERT_NE(at, bytes.end());
  at[8] ^= 0x40;  // one bit of the third instruction word
  write_file(object, bytes);
  ASSERT_TRUE(zeq::test::read_elf(bytes).has_value()) << "the damaged object must still parse";

  auto again = run_program(argv, ws.env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(sdk.runs(), "kvsc\nkvs-objdump\nkvs-objdump\nkvsc\nkvs-objdump\nkvs-objdump\n");
  EXPECT_EQ(read_text(ws.path("p.zeqexe")), package);
}

// A complete kernel cache that cannot be written serves its hits; only a miss
// needs to write, and it fails with the system's message and the file. Permission bits do
// not stop root, so as root the cache becomes a read-only mount.
TEST(Build, ReadOnlyCacheServesHits) {
  Workspace ws;
  const auto cache = ws.scratch.path() / "cache";
  const std::vector<std::string> argv = {test::codegen_tool(), ws.path("p.zeqexe"), "--sdk",
                                         REAL_SDK.string(),    "--tiles",           "64"};
  ASSERT_EQ(run_program(argv, ws.env).status, 0);
  const std::string package = read_text(ws.path("p.zeqexe"));
  std::filesystem::remove(ws.path("p.zeqexe"));
  const std::string edited = ws.path("edited.S");
  write_file(edited, zeq::test::runtime_source() + "# another key\n");

  std::optional<zeq::test::ScopedMount> mount;
  const auto set_writable = [&](bool writable) {
    const auto option = writable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write, option);
    std::filesystem::permissions(cache, std::filesystem::perms::owner_write, option);
  };
  if (::geteuid() == 0) {
    auto mounted = zeq::test::ScopedMount::read_only(cache);
    if (!mounted) GTEST_SKIP() << "cannot make the cache read-only as root: " << mounted.error();
    mount.emplace(std::move(*mounted));
  } else {
    set_writable(false);
  }
  auto hit = run_program(argv, ws.env);
  std::vector<std::string> miss_argv = argv;
  miss_argv.insert(miss_argv.end(), {"--runtime-source", edited});
  auto miss = run_program(miss_argv, ws.env);
  if (mount)
    mount.reset();
  else
    set_writable(true);

  EXPECT_EQ(hit.status, 0) << hit.err;
  EXPECT_EQ(read_text(ws.path("p.zeqexe")), package);
  EXPECT_EQ(miss.status, 1);
  // The failure names the file of the cache it could not make.
  const std::string cause = ::geteuid() == 0 ? "Read-only file system" : "Permission denied";
  const auto report =
      zeq::test::Pattern("Error: compile " + edited + "\n\nCaused by:\n    0: I/O error: ([^\n]*)\n    1: ([^\n]*)\n")
          .match(miss.err);
  ASSERT_TRUE(report) << miss.err;
  const auto& m = *report;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(m[1].starts_with("open lock file " + cache.string() + "/")) << m[1];
  EXPECT_TRUE(m[1].ends_with(".lock: " + cause)) << m[1];
}

// With no cache variable set, the cache root is the system temporary
// directory's zeq-stack-kernels, shared by every user: it is created private,
// and one that others could have planted or can write is refused.
TEST(Build, SharedTemporaryCacheRoot) {
  Workspace ws;
  EnvChanges env = ws.env;
  env["ZEQ_KERNEL_CACHE"] = std::nullopt;
  env["XDG_CACHE_HOME"] = std::nullopt;
  env["HOME"] = std::nullopt;
  const auto root = ws.scratch.path() / "zeq-stack-kernels";
  const std::vector<std::string> argv = {test::codegen_tool(), ws.path("p.zeqexe"), "--sdk",
                                         REAL_SDK.string(),    "--tiles",           "64"};
  auto first = run_program(argv, env);
  ASSERT_EQ(first.status, 0) << first.err;
  expect_package_completes(ws.path("p.zeqexe"));
  EXPECT_EQ(std::filesystem::status(root).permissions(), std::filesystem::perms::owner_all);

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string reason;
  };
  const auto elsewhere = ws.scratch.path() / "elsewhere";
  const Case cases[] = {
      {"writable by others", [&] { std::filesystem::permissions(root, std::filesystem::perms::all); },
       "is writable by other users"},
      {"a symbolic link",
       [&] {
         std::filesystem::rename(root, elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, root);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto run = run_program(argv, env);
    EXPECT_EQ(run.status, 1);
    const std::string message = "kernel cache root " + root.string() + " " + c.reason;
    EXPECT_NE(run.err.find("    0: I/O error: " + message + "\n    1: " + message + "\n"), std::string::npos)
        << run.err;
  }
}

// A name that stands for one of the build's descriptors is written through
// it, as the shell set it up: a map to /dev/stderr appends to the log that
// standard error appends to, a symbols file to /dev/fd/6 to the file open
// there, and a package to /dev/fd/5 goes into the file
// open there. Standard output carries the summary line and never takes the
// package; a descriptor whose file was deleted is refused, and no stray file
// appears in its name.
TEST(Build, NamesThatStandForDescriptors) {
  const std::string package = clean_package("64");
  Workspace ws;
  const auto shell = [&](const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", test::codegen_tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--sdk", REAL_SDK.string(), "--tiles", "64"});
    return run_program(argv, ws.env, ws.scratch.path());
  };

  write_file(ws.path("build.log"), "an earlier line\n");
  write_file(ws.path("sym.log"), "an earlier line\n");
  auto logged =
      shell("exec \"$@\" 2>>build.log 6>>sym.log", {"p.zeqexe", "--map", "/dev/stderr", "--symbols", "/dev/fd/6"});
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.out, "package=p.zeqexe tiles=64 entry=0x4c018 program=0x4c110 completion=0x58000\n");
  const std::string log = read_text(ws.path("build.log"));
  EXPECT_TRUE(log.starts_with("an earlier line\nzeq-codegen link map\n")) << log.substr(0, 200);
  const std::string symbols = read_text(ws.path("sym.log"));
  EXPECT_TRUE(symbols.starts_with("an earlier line\n0004c018 T zeq_stack_static_start\n")) << symbols;
  EXPECT_TRUE(symbols.ends_with(" d context\n")) << symbols;
  EXPECT_EQ(read_text(ws.path("p.zeqexe")), package);
  // As with any map or symbols file, none is written when the package is not.
  write_file(ws.path("build.log"), "an earlier line\n");
  write_file(ws.path("sym.log"), "an earlier line\n");
  auto unwritten = shell("exec \"$@\" 2>>build.log 6>>sym.log",
                         {"missing/p.zeqexe", "--map", "/dev/stderr", "--symbols", "/dev/fd/6"});
  EXPECT_EQ(unwritten.status, 1);
  EXPECT_EQ(read_text(ws.path("build.log")),
            "an earlier line\nError: create missing/p.zeqexe\n\nCaused by:\n    No such file or directory\n");
  EXPECT_EQ(read_text(ws.path("sym.log")), "an earlier line\n");

  auto through = shell("exec \"$@\" 5>fd5.bin", {"/dev/fd/5"});
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(read_text(ws.path("fd5.bin")), package);

  write_file(ws.path("all.log"), "an earlier line\n");
  auto appended = shell("exec \"$@\" >>all.log", {"/dev/stdout"});
  EXPECT_EQ(appended.status, 1);
  EXPECT_EQ(appended.err, "Error: output /dev/stdout is standard output, where the summary line goes\n");
  EXPECT_EQ(read_text(ws.path("all.log")), "an earlier line\n");

  for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(name);
    auto piped = run_program({test::codegen_tool(), name, "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "Error: output " + name + " is standard output, where the summary line goes\n");
  }

  auto deleted = shell("exec 5>victim.bin && rm victim.bin && exec \"$@\"", {"/dev/fd/5"});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_EQ(deleted.err, "Error: create /dev/fd/5\n\nCaused by:\n    the descriptor's file is deleted or anonymous\n");
  for (const auto& entry : std::filesystem::directory_iterator(ws.scratch.path()))
    EXPECT_EQ(entry.path().filename().string().find("victim"), std::string::npos) << entry.path();
}

// Names are printed escaped wherever the build prints them: a name with a
// newline cannot forge a second summary line, nor an escape sequence reach
// the terminal from an error report or the map.
TEST(Build, ControlBytesInNamesAreEscaped) {
  Workspace ws;
  const std::string forged = "a\npackage=forged.zeqexe tiles=1472";
  auto run = run_program({test::codegen_tool(), forged, "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env,
                         ws.scratch.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "package=a\\npackage=forged.zeqexe tiles=1472 tiles=64 entry=0x4c018 program=0x4c110 "
            "completion=0x58000\n");
  EXPECT_TRUE(std::filesystem::exists(ws.path(forged)));

  const std::string source = "rt\x1b]0;title\x07.S";
  write_file(ws.path(source), zeq::test::runtime_source());
  auto mapped = run_program({test::codegen_tool(), "p.zeqexe", "--sdk", REAL_SDK.string(), "--tiles", "64",
                             "--runtime-source", source, "--map", "m\x1b[2J.map"},
                            ws.env, ws.scratch.path());
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  const std::string map = read_text(ws.path("m\x1b[2J.map"));
  EXPECT_NE(map.find(" from rt\\x1b]0;title\\x07.S\n"), std::string::npos) << map.substr(0, 400);
  EXPECT_EQ(map.find('\x1b'), std::string::npos);

  auto failed =
      run_program({test::codegen_tool(), "no\x1b[2Jdir/p.zeqexe", "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env,
                  ws.scratch.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: create no\\x1b[2Jdir/p.zeqexe\n\nCaused by:\n    No such file or directory\n");
}

// A build that finds another build holding its entry's lock says so on
// standard error after a moment, once, and goes on waiting: here the holder
// is this test, which lets go after a second and a half.
TEST(Build, WaitForAnotherBuildsLockIsAnnounced) {
  Workspace ws;
  auto first =
      run_program({test::codegen_tool(), ws.path("first.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64"}, ws.env);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string key;
  for (const auto& entry : std::filesystem::directory_iterator(ws.path("cache")))
    if (entry.path().extension() == ".record") key = entry.path().stem().string();
  ASSERT_EQ(key.size(), 64u);

  const std::string cache = ws.path("other-cache");
  std::filesystem::create_directory(cache);
  const std::string lock_path = cache + "/" + key + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EnvChanges env = ws.env;
  env["ZEQ_KERNEL_CACHE"] = cache;
  test::ProgramRun waiting;
  std::thread build([&] {
    waiting =
        run_program({test::codegen_tool(), ws.path("second.zeqexe"), "--sdk", REAL_SDK.string(), "--tiles", "64"}, env);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(ws.path("second.zeqexe"))) << "the build must wait for the lock";
  ::close(lock);
  build.join();
  EXPECT_EQ(waiting.status, 0);
  EXPECT_EQ(waiting.err,
            "WARN zeq_elf: waiting for another build's lock on the kernel cache entry lock=" + lock_path + "\n");
  EXPECT_EQ(read_text(ws.path("second.zeqexe")), read_text(ws.path("first.zeqexe")));
}

// Running out of memory is an error report with status 1, not an abort: a
// cached kernel object of 12 MB cannot be read under a 16 MB address space.
// AddressSanitizer needs terabytes of address space, so the sanitized build
// cannot run this.
TEST(Build, OutOfMemoryIsAnErrorReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit cannot apply under AddressSanitizer";
#endif
  Workspace ws;
  // A warm build holds the 15 MB object, which the 16 MB limit cannot hold.
  write_file(ws.path("big.S"),
             zeq::test::runtime_source() + "        .section .text.big, \"ax\", @progbits\n        .zero 15000000\n");
  const std::vector<std::string> build = {test::codegen_tool(), "p.zeqexe", "--sdk", REAL_SDK.string(), "--tiles", "64",
                                          "--runtime-source",   "big.S"};
  auto filled = run_program(build, ws.env, ws.scratch.path());
  ASSERT_EQ(filled.status, 0) << filled.err;
  std::vector<std::string> limited = {"/bin/sh", "-c", "ulimit -v 16000 && exec \"$@\"", "sh"};
  limited.insert(limited.end(), build.begin(), build.end());
  auto run = run_program(limited, ws.env, ws.scratch.path());
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: out of memory\n");
}

// Running out of memory is one report wherever it happens: reading the
// cache, linking, building the tiles, or in the message library while the
// package is built (which said "Cap'n Proto error: calloc(...)"). The build
// runs under a ladder of limits from the lowest at which the program starts
// up to one at which it succeeds, with the cache filled and the map and the
// events on, and every run but the last ends in that report.
TEST(Build, OutOfMemoryIsOneReportAtEveryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address space limit cannot apply under AddressSanitizer";
#endif
  Workspace ws;
  ws.env["ZEQ_LOG"] = "debug";
  const std::vector<std::string> build = {test::codegen_tool(), "p.zeqexe", "--sdk",
                                          REAL_SDK.string(),    "--map",    "p.map"};
  auto filled = run_program(build, ws.env, ws.scratch.path());
  ASSERT_EQ(filled.status, 0) << filled.err;
  const std::size_t floor = test::startup_floor(test::codegen_tool());
  const auto runs = test::limit_ladder(build, floor, floor + 12000, 100, ws.env, ws.scratch.path());
  ASSERT_GE(runs.size(), 2u) << "the build needs no memory beyond starting up";
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    SCOPED_TRACE("under " + std::to_string(runs[i].kib) + " KiB");
    EXPECT_EQ(runs[i].run.signal, 0);
    EXPECT_EQ(runs[i].run.status, 1);
    // The events that came before it stay; the report is the last line.
    EXPECT_TRUE(runs[i].run.err.ends_with("Error: out of memory\n")) << runs[i].run.err;
    EXPECT_EQ(runs[i].run.err.find("Error: "), runs[i].run.err.size() - 21) << runs[i].run.err;
  }
  EXPECT_EQ(runs.back().run.status, 0) << runs.back().kib << " KiB: " << runs.back().run.err;
}

}  // namespace
}  // namespace zeq::driver
