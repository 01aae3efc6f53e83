// The kernel cache key and root: the digest input is pinned byte for byte, and
// the key changes exactly when an input that names an entry changes. The
// entry record's text: written and read back exactly, and anything that
// format_record would not have written is no record at all.
#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "testing/files.hpp"
#include "testing/kernel_cache.hpp"
#include "testing/printers.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scratch_dir.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::toolchain {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::ScopedEnv;
using test::ScratchDir;
using test::write_file;

std::string independent_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool has_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_mtim.tv_sec == seconds &&
         status.st_mtim.tv_nsec == nanoseconds;
}

TEST(Sha256, KnownAnswers) {
  Sha256 empty;
  EXPECT_EQ(to_hex(*empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("a");
  pieces.update(std::string_view());
  pieces.update("bc");
  EXPECT_EQ(to_hex(*pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HexHasLeadingZeros) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

struct RootCase {
  std::string name;
  std::optional<std::string> zeq_kernel_cache, xdg_cache_home, home, tmpdir;
  std::string root;
};

TEST(KernelCacheRoot, Rules) {
  const auto unset = std::nullopt;
  const std::vector<RootCase> cases = {
      {"explicit root wins", "/c", "/x", "/h", "/t", "/c"},
      {"explicit root unchanged", "/c/", "/x", "/h", "/t", "/c/"},
      {"empty explicit root", "", "/x", "/h", "/t", ""},
      {"xdg", unset, "/x", "/h", "/t", "/x/zeq-stack/kernels"},
      {"empty xdg", unset, "", "/h", "/t", "zeq-stack/kernels"},
      {"home", unset, unset, "/h", "/t", "/h/.cache/zeq-stack/kernels"},
      {"empty home", unset, unset, "", "/t", ".cache/zeq-stack/kernels"},
      {"tmpdir", unset, unset, unset, "/t", "/t/zeq-stack-kernels"},
      {"empty tmpdir", unset, unset, unset, "", "zeq-stack-kernels"},
      {"no tmpdir", unset, unset, unset, unset, "/tmp/zeq-stack-kernels"},
      {"raw bytes", "/c/\xff\xfe", unset, unset, unset, "/c/\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv zeq("ZEQ_KERNEL_CACHE", c.zeq_kernel_cache);
    const ScopedEnv xdg("XDG_CACHE_HOME", c.xdg_cache_home);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(kernel_cache_root().native(), c.root);
  }
}

// A source and two small fake SDK programs with fixed sizes and times.
class CacheKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sdk() / "bin");
    write_file(kvsc(), "compiler");             // 8 bytes
    write_file(objdump(), "object-dump tool");  // 16 bytes
    set_mtime(kvsc(), 0x0102030405, 0x06070809);
    set_mtime(objdump(), 1700000000, 0);
    write_file(source(), "nop\n");
  }

  fs::path sdk() const { return dir_.path() / "sdk"; }
  fs::path kvsc() const { return sdk() / "bin" / "kvsc"; }
  fs::path objdump() const { return sdk() / "bin" / "kvs-objdump"; }
  fs::path source() const { return dir_.path() / "runtime.S"; }
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk()); }

  std::string key(const Toolchain& tools, const fs::path& source, const std::vector<std::string>& flags = {}) {
    auto artifact = test::cached_artifact(tools, source, flags);
    EXPECT_TRUE(artifact.has_value()) << artifact.error();
    return artifact ? artifact->gp.parent_path().filename().string() : "";
  }
  std::string key(const std::vector<std::string>& flags = {}) { return key(toolchain(), source(), flags); }

  ScratchDir dir_;
  ScopedEnv root_{"ZEQ_KERNEL_CACHE", (dir_.path() / "cache").string()};
};

// The digest input, written out literally for each flag list.
TEST_F(CacheKeyTest, DigestInputIsPinned) {
  ASSERT_TRUE(has_mtime(kvsc(), 0x0102030405, 0x06070809));
  ASSERT_TRUE(has_mtime(objdump(), 1700000000, 0));
  const std::string tools = kvsc().string() + "\x08\0\0\0\0\0\0\0"s + "\x05\x04\x03\x02\x01\0\0\0"s +
                            "\x09\x08\x07\x06"s + objdump().string() + "\x10\0\0\0\0\0\0\0"s +
                            "\x00\xf1\x53\x65\0\0\0\0"s + "\0\0\0\0"s;
  const std::string head = "zeq-stack-kernel-cache-v1\0zeq21\0nop\n\0"s;
  struct Case {
    std::vector<std::string> flags;
    std::string flag_bytes;
  };
  const std::vector<Case> cases = {
      {{}, "-O2\0"s},     {{"-O2"}, "-O2\0"s},        {{"-O0", "-g"}, "-O0\0-g\0"s},  {{"-Os"}, "-Os\0"s},
      {{"-O"}, "-O\0"s},  {{"--O2"}, "-O2\0--O2\0"s}, {{"-g", "x"}, "-O2\0-g\0x\0"s}, {{"-gx"}, "-O2\0-gx\0"s},
      {{""}, "-O2\0\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    EXPECT_EQ(key(c.flags), independent_sha256_hex(head + c.flag_bytes + tools));
  }
}

TEST_F(CacheKeyTest, ToolIdentityBytes) {
  Sha256 digest;
  ASSERT_TRUE(hash_tool_identity(digest, sdk() / "bin" / ".." / "bin" / "kvsc").has_value());
  EXPECT_EQ(to_hex(*digest.finish()),
            independent_sha256_hex(kvsc().string() + "\x08\0\0\0\0\0\0\0\x05\x04\x03\x02\x01\0\0\0\x09\x08\x07\x06"s));
}

TEST_F(CacheKeyTest, TimeBeforeEpochCountsAsZero) {
  set_mtime(kvsc(), -100, 5);
  if (!has_mtime(kvsc(), -100, 5)) GTEST_SKIP() << "file system cannot store times before the epoch";
  Sha256 digest;
  ASSERT_TRUE(hash_tool_identity(digest, kvsc()).has_value());
  EXPECT_EQ(to_hex(*digest.finish()),
            independent_sha256_hex(kvsc().string() + "\x08\0\0\0\0\0\0\0"s + std::string(12, '\0')));
}

TEST_F(CacheKeyTest, EntryPathsUnderRoot) {
  const ScopedEnv root("ZEQ_KERNEL_CACHE", "/c");
  const ScopedEnv xdg("XDG_CACHE_HOME", "/x");
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  const std::string k = artifact->gp.parent_path().filename().string();
  ASSERT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(artifact->gp, fs::path("/c/" + k + "/kernel.gp"));
  EXPECT_EQ(artifact->object, fs::path("/c/" + k + "/kernel.o"));
  EXPECT_EQ(artifact->metadata, fs::path("/c/" + k + "/kernel.json"));
}

TEST_F(CacheKeyTest, EmptyRootGivesBareKey) {
  const ScopedEnv root("ZEQ_KERNEL_CACHE", "");
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(artifact->gp, fs::path(key()) / "kernel.gp");
}

TEST_F(CacheKeyTest, CreatesNothing) {
  ASSERT_FALSE(key().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

TEST_F(CacheKeyTest, SameContentsAtTwoPathsShareKey) {
  fs::create_directories(dir_.path() / "elsewhere");
  write_file(dir_.path() / "elsewhere" / "copy.S", "nop\n");
  EXPECT_EQ(key(toolchain(), dir_.path() / "elsewhere" / "copy.S"), key());
}

TEST_F(CacheKeyTest, ChangedSourceByteChangesKey) {
  const std::string before = key();
  write_file(source(), "nop\r");
  EXPECT_NE(key(), before);
}

TEST_F(CacheKeyTest, TouchedProgramsChangeKey) {
  const std::string before = key();
  set_mtime(kvsc(), 0x0102030405, 0x06070808);
  const std::string touched_nanoseconds = key();
  EXPECT_NE(touched_nanoseconds, before);
  set_mtime(kvsc(), 0x0102030406, 0x06070809);
  EXPECT_NE(key(), before);
  EXPECT_NE(key(), touched_nanoseconds);
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_EQ(key(), before);
  set_mtime(objdump(), 1700000001, 0);
  EXPECT_NE(key(), before);
}

TEST_F(CacheKeyTest, ResizedCompilerChangesKey) {
  const std::string before = key();
  write_file(kvsc(), "compiler2");
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_NE(key(), before);
}

TEST_F(CacheKeyTest, ProgramContentsAreNotRead) {
  const std::string before = key();
  write_file(kvsc(), "COMPILER");
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_EQ(key(), before);
}

TEST_F(CacheKeyTest, SymbolicLinksResolve) {
  const std::string before = key();
  fs::create_directory_symlink(sdk(), dir_.path() / "sdk-link");
  EXPECT_EQ(key(Toolchain::from_sdk(dir_.path() / "sdk-link"), source()), before);
  EXPECT_EQ(key(Toolchain::from_sdk(sdk() / "bin" / ".."), source()), before);
  fs::create_symlink(kvsc(), dir_.path() / "kvsc-link");
  Toolchain linked = toolchain();
  linked.kvsc = dir_.path() / "kvsc-link";
  EXPECT_EQ(key(linked, source()), before);
}

TEST_F(CacheKeyTest, FlagLists) {
  EXPECT_EQ(key({}), key({"-O2"}));
  EXPECT_NE(key({"-g", "x"}), key({"-gx"}));
  EXPECT_NE(key({}), key({"-O"}));
  EXPECT_NE(key({"-O2"}), key({"--O2"}));
  EXPECT_NE(key({"-O0", "-g"}), key({"-g", "-O0"}));
}

TEST_F(CacheKeyTest, TargetIsPartOfKey) {
  Toolchain other = toolchain();
  other.target = "zeq22";
  EXPECT_NE(key(other, source()), key());
}

TEST_F(CacheKeyTest, UnreadableInputsAreIo) {
  write_file(dir_.path() / "plain-file", "");
  struct Case {
    std::string name;
    Toolchain tools;
    fs::path source;
    std::string message;
  };
  Toolchain no_objdump = toolchain();
  no_objdump.kvs_objdump = sdk() / "bin" / "missing";
  const std::vector<Case> cases = {
      {"missing source", toolchain(), dir_.path() / "missing.S", "No such file or directory"},
      {"source is a directory", toolchain(), dir_.path(), "Is a directory"},
      {"missing compiler", Toolchain::from_sdk(dir_.path() / "no-sdk"), source(), "No such file or directory"},
      {"missing object-dump tool", no_objdump, source(), "No such file or directory"},
      {"file on the program's path", Toolchain::from_sdk(dir_.path() / "plain-file"), source(), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto artifact = test::cached_artifact(c.tools, c.source, {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error(), linker::io_error(c.message));
  }
}

EntryRecord sample() {
  EntryRecord record;
  record.gp.size = 3683;
  record.object.size = 1360;
  record.metadata.size = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    record.gp.sha256[i] = static_cast<std::uint8_t>(i);
    record.object.sha256[i] = static_cast<std::uint8_t>(0xff - i);
    record.metadata.sha256[i] = static_cast<std::uint8_t>(0xa5);
  }
  return record;
}

TEST(EntryRecord, TextIsPinned) {
  const std::string text = format_record(sample());
  EXPECT_EQ(text,
            "zeq-stack-kernel-entry-v1\n"
            "kernel.gp 3683 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "kernel.o 1360 fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0\n"
            "kernel.json 0 a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n");
  EXPECT_EQ(parse_record(text), sample());
}

TEST(EntryRecord, AnythingElseIsNoRecord) {
  const std::string good = format_record(sample());
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"a line more", good + "\n"},
      {"another version", replaced("-v1", "-v2")},
      {"products out of order", replaced("kernel.gp", "kernel.gq")},
      {"size with a leading zero", replaced(" 1360 ", " 01360 ")},
      {"size with a sign", replaced(" 1360 ", " +1360 ")},
      {"negative size", replaced(" 1360 ", " -1360 ")},
      {"size past 64 bits", replaced(" 1360 ", " 18446744073709551616 ")},
      {"upper-case digest", replaced("fffe", "FFFE")},
      {"short digest", replaced("e1e0\n", "e1e\n")},
      {"two blanks", replaced("kernel.o ", "kernel.o  ")},
      {"carriage return", replaced("e1e0\n", "e1e0\r\n")},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_record(text).has_value()) << name;
}

}  // namespace
}  // namespace zeq::toolchain
