// Test fixtures shared by the toolchain tests: temporary directories,
// environment overrides, small files, ELF objects made with yaml2obj, and a
// fake SDK whose programs log their arguments and write real products.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef ZEQ_YAML2OBJ
#error "ZEQ_YAML2OBJ must name yaml2obj"
#endif

namespace zeq::toolchain::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zeq-toolchain-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (a value) or removes (nullopt) one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::uint8_t> as_vector(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

// Runs a program with arguments (no shell) and returns its wait status.
inline int run_program(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Assembles an ELF object from a yaml2obj description.
inline std::string make_object(const fs::path& dir, const std::string& name, const std::string& yaml) {
  const fs::path description = dir / (name + ".yaml");
  const fs::path object = dir / (name + ".o");
  write_bytes(description, yaml);
  const int status = run_program({ZEQ_YAML2OBJ, description.string(), "-o", object.string()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "yaml2obj failed for " << name;
  return read_bytes(object);
}

// A small valid relocatable object for the tile processor (machine 0xF8),
// or the same with another class, byte order or machine.
inline std::string object_yaml(const std::string& file_class = "ELFCLASS32", const std::string& data = "ELFDATA2LSB",
                               const std::string& machine = "0xF8", const std::string& text_extra = "") {
  return "--- !ELF\n"
         "FileHeader:\n"
         "  Class: " + file_class + "\n"
         "  Data: " + data + "\n"
         "  Type: ET_REL\n"
         "  Machine: " + machine + "\n"
         "Sections:\n"
         "  - Name: .text\n"
         "    Type: SHT_PROGBITS\n"
         "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    AddressAlign: 4\n"
         "    Content: \"0000000000000000\"\n" + text_extra +
         "Symbols:\n"
         "  - Name: zeq_stack_static_start\n"
         "    Section: .text\n"
         "    Binding: STB_GLOBAL\n";
}

inline void make_executable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// A stand-in SDK: bin/kvsc and bin/kvs-objdump are shell scripts that append
// one line per run to `log` ("kvsc|arg|arg..."), then behave as the real tools
// do: kvsc writes the file after "-o"; "kvs-objdump extract" prints object.o;
// "kvs-objdump metadata" prints a JSON document. The file `mode` (not part of
// the tools' identity, so changing it keeps the cache key) selects a failure:
//   kvsc-fail, kvsc-kill, extract-empty, extract-fail, metadata-fail
// The file `slow` makes kvsc sleep, to widen the window for concurrent builds.
struct FakeSdk {
  fs::path root;
  fs::path log;

  static FakeSdk create(const fs::path& root) {
    FakeSdk sdk{root, root / "log"};
    fs::create_directories(root / "bin");
    write_bytes(root / "object.o", make_object(root, "object", object_yaml()));
    const std::string quoted_root = "'" + root.string() + "'";
    const std::string log_line =
        "line=$(basename \"$0\"); for a in \"$@\"; do line=\"$line|$a\"; done\n"
        "printf '%s\\n' \"$line\" >> " + quoted_root + "/log\n"
        "mode=$(cat " + quoted_root + "/mode 2>/dev/null)\n";
    write_bytes(root / "bin" / "kvsc",
                "#!/bin/sh\n" + log_line +
                    "case \"$mode\" in kvsc-fail) exit 1;; kvsc-kill) kill -9 $$;; esac\n"
                    "if [ -f " + quoted_root + "/slow ]; then sleep 0.3; fi\n"
                    "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                    "printf 'gp-container\\n' > \"$out\"\n");
    write_bytes(root / "bin" / "kvs-objdump",
                "#!/bin/sh\n" + log_line +
                    "case \"$1:$mode\" in\n"
                    "  extract:extract-empty) exit 0;;\n"
                    "  extract:extract-fail) exit 1;;\n"
                    "  extract:*) cat " + quoted_root + "/object.o;;\n"
                    "  metadata:metadata-fail) printf '{'; exit 3;;\n"
                    "  metadata:*) printf '{\"kernels\":[]}\\n';;\n"
                    "esac\n");
    make_executable(root / "bin" / "kvsc");
    make_executable(root / "bin" / "kvs-objdump");
    return sdk;
  }

  void set_mode(const std::string& mode) const { write_bytes(root / "mode", mode); }

  // One entry per program run, each the program name followed by its arguments.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> result;
    std::istringstream lines(read_bytes(log));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::size_t start = 0;
      for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
        fields.push_back(line.substr(start, bar - start));
      fields.push_back(line.substr(start));
      result.push_back(std::move(fields));
    }
    return result;
  }
};

}  // namespace zeq::toolchain::testing
