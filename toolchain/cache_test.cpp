// The kernel cache key and root: the digest input is pinned byte for byte, and
// the key changes exactly when an input that names an entry changes. The
// entry record's text: written and read back exactly, and anything that
// format_record would not have written is no record at all.
#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/bytes.hpp"
#include "testing/fake_sdk.hpp"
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

// Hashes with OpenSSL in one call, while Sha256 goes through Nettle, so a mistake in the class
// cannot also slip into the expected values.
std::string independent_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes.
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Sets access and modification time alike. A failed ASSERT leaves just this helper and the calling
// test runs on, so tests that depend on exact times check them again with has_mtime.
void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// True when the file system kept the time to the nanosecond. One with coarser timestamps, or a
// path that cannot be read, gives false.
bool has_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && status.st_mtim.tv_sec == seconds &&
         status.st_mtim.tv_nsec == nanoseconds;
}

// Checks the digest of no input and that of "abc" fed in three pieces. The empty piece in the
// middle must leave the running state as it was.
TEST(Sha256, KnownAnswers) {
  Sha256 empty;
  EXPECT_EQ(to_hex(*empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("a");
  pieces.update(std::string_view());
  pieces.update("bc");
  EXPECT_EQ(to_hex(*pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each byte takes two digits: 0x0f must come out as "0f", since dropping the zero would shorten
// the text and make different digests look alike.
TEST(Sha256, HexHasLeadingZeros) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

// An unset variable (nullopt) and one set to the empty string are different inputs. With HOME
// unset the choice moves on to TMPDIR, but with HOME empty it stops there and gives the relative
// path ".cache/zeq-stack/kernels".
struct RootCase {
  std::string name;
  std::optional<std::string> zeq_kernel_cache, xdg_cache_home, home, tmpdir;
  std::string root;
};

// The order is ZEQ_KERNEL_CACHE, XDG_CACHE_HOME, HOME, TMPDIR, then /tmp. The first that is set
// decides, even when empty. An explicit root is taken byte for byte, with its trailing slash and
// bytes that are not UTF-8, while the others get a suffix.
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
    // Compares the raw strings, because path equality goes by component and would overlook a
    // doubled separator.
    EXPECT_EQ(kernel_cache_root().native(), c.root);
  }
}

// A source and two small fake SDK programs with fixed sizes and times.
class CacheKeyTest : public ::testing::Test {
 protected:
  // The sizes and times set here reappear as literal bytes in the digest tests, so changing one
  // means changing the expected input there. The files are written before their times are set,
  // since writing moves the modification time.
  void SetUp() override {
    fs::create_directories(sdk() / "bin");
    write_file(kvsc(), "compiler");             // 8 bytes
    write_file(objdump(), "object-dump tool");  // 16 bytes
    // Each byte of these two numbers differs from its neighbours, so a wrong byte order shows in
    // the digest. The seconds need more than 32 bits, which also catches a truncated field.
    set_mtime(kvsc(), 0x0102030405, 0x06070809);
    set_mtime(objdump(), 1700000000, 0);
    write_file(source(), "nop\n");
  }

  fs::path sdk() const { return dir_.path() / "sdk"; }
  fs::path kvsc() const { return sdk() / "bin" / "kvsc"; }
  fs::path objdump() const { return sdk() / "bin" / "kvs-objdump"; }
  fs::path source() const { return dir_.path() / "runtime.S"; }
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk()); }

  // The key is read off as the name of the directory that holds kernel.gp. EXPECT is used because
  // ASSERT cannot return from a function with a result; on failure the test is already marked
  // failed and the empty string merely lets it go on.
  std::string key(const Toolchain& tools, const fs::path& source, const std::vector<std::string>& flags = {}) {
    auto artifact = test::cached_artifact(tools, source, flags);
    EXPECT_TRUE(artifact.has_value()) << artifact.error();
    return artifact ? artifact->gp.parent_path().filename().string() : "";
  }
  std::string key(const std::vector<std::string>& flags = {}) { return key(toolchain(), source(), flags); }

  ScratchDir dir_;
  // Must stay below dir_, whose path its initializer uses: members are built in the order they are
  // declared.
  ScopedEnv root_{"ZEQ_KERNEL_CACHE", (dir_.path() / "cache").string()};
};

// The digest input, written out literally for each flag list.
TEST_F(CacheKeyTest, DigestInputIsPinned) {
  // If the file system rounded the times, the digests below would differ for a reason that has
  // nothing to do with the key's format, so stop here first.
  ASSERT_TRUE(has_mtime(kvsc(), 0x0102030405, 0x06070809));
  ASSERT_TRUE(has_mtime(objdump(), 1700000000, 0));
  // Each program adds its path, its size in 8 bytes, its seconds in 8 and its nanoseconds in 4,
  // with the low byte first. For the object-dump tool, 16 bytes gives 10 00.., and 1700000000 is
  // 0x6553f100, hence 00 f1 53 65. The s suffix keeps the NULs, at which a plain C string would
  // end.
  const std::string tools = kvsc().string() + "\x08\0\0\0\0\0\0\0"s + "\x05\x04\x03\x02\x01\0\0\0"s +
                            "\x09\x08\x07\x06"s + objdump().string() + "\x10\0\0\0\0\0\0\0"s +
                            "\x00\xf1\x53\x65\0\0\0\0"s + "\0\0\0\0"s;
  // The format's name, the target and the source text, each closed by a NUL.
  const std::string head = "zeq-stack-kernel-cache-v1\0zeq21\0nop\n\0"s;
  struct Case {
    std::vector<std::string> flags;
    std::string flag_bytes;
  };
  // Each flag is closed by a NUL, and "-O2" is put in front unless some flag starts with "-O". So
  // {"-O0", "-g"} stays as it is, a bare "-O" counts as a level, and "--O2" does not and still
  // gets the default. An empty flag is kept and leaves a second NUL.
  const std::vector<Case> cases = {
      {{}, "-O2\0"s},     {{"-O2"}, "-O2\0"s},        {{"-O0", "-g"}, "-O0\0-g\0"s},  {{"-Os"}, "-Os\0"s},
      {{"-O"}, "-O\0"s},  {{"--O2"}, "-O2\0--O2\0"s}, {{"-g", "x"}, "-O2\0-g\0x\0"s}, {{"-gx"}, "-O2\0-gx\0"s},
      {{""}, "-O2\0\0"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    // The flags stand between the source text and the programs.
    EXPECT_EQ(key(c.flags), independent_sha256_hex(head + c.flag_bytes + tools));
  }
}

TEST_F(CacheKeyTest, ToolIdentityBytes) {
  Sha256 digest;
  // The path goes through "..", yet the expected input has the plain one, so the path is resolved
  // before it is hashed. This also needs the scratch directory's own path to be free of links.
  ASSERT_TRUE(hash_tool_identity(digest, sdk() / "bin" / ".." / "bin" / "kvsc").has_value());
  EXPECT_EQ(to_hex(*digest.finish()),
            independent_sha256_hex(kvsc().string() + "\x08\0\0\0\0\0\0\0\x05\x04\x03\x02\x01\0\0\0\x09\x08\x07\x06"s));
}

// A negative time turns the whole field into zeros: 8 bytes of seconds and 4 of nanoseconds. The 5
// nanoseconds are dropped as well.
TEST_F(CacheKeyTest, TimeBeforeEpochCountsAsZero) {
  set_mtime(kvsc(), -100, 5);
  if (!has_mtime(kvsc(), -100, 5)) GTEST_SKIP() << "file system cannot store times before the epoch";
  Sha256 digest;
  ASSERT_TRUE(hash_tool_identity(digest, kvsc()).has_value());
  EXPECT_EQ(to_hex(*digest.finish()),
            independent_sha256_hex(kvsc().string() + "\x08\0\0\0\0\0\0\0"s + std::string(12, '\0')));
}

// Both variables are set to show that the explicit root still wins when entry paths are built.
// Working out these paths does not create "/c".
TEST_F(CacheKeyTest, EntryPathsUnderRoot) {
  const ScopedEnv root("ZEQ_KERNEL_CACHE", "/c");
  const ScopedEnv xdg("XDG_CACHE_HOME", "/x");
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  const std::string k = artifact->gp.parent_path().filename().string();
  // 32 digest bytes at two hex digits each. ASSERT, since the path checks below mean little with a
  // malformed key.
  ASSERT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(artifact->gp, fs::path("/c/" + k + "/kernel.gp"));
  EXPECT_EQ(artifact->object, fs::path("/c/" + k + "/kernel.o"));
  EXPECT_EQ(artifact->metadata, fs::path("/c/" + k + "/kernel.json"));
}

// With an empty root the entry path is relative, "<key>/kernel.gp". Joining with a plain "/" would
// put it at the top of the file system instead. The key() on the right runs under the same empty
// root.
TEST_F(CacheKeyTest, EmptyRootGivesBareKey) {
  const ScopedEnv root("ZEQ_KERNEL_CACHE", "");
  auto artifact = test::cached_artifact(toolchain(), source(), {});
  ASSERT_TRUE(artifact.has_value());
  EXPECT_EQ(artifact->gp, fs::path(key()) / "kernel.gp");
}

TEST_F(CacheKeyTest, CreatesNothing) {
  // Makes sure that a key really was computed; otherwise the missing directory would prove
  // nothing.
  ASSERT_FALSE(key().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "cache"));
}

// The source counts by its bytes alone; neither its directory nor its name goes into the key.
TEST_F(CacheKeyTest, SameContentsAtTwoPathsShareKey) {
  fs::create_directories(dir_.path() / "elsewhere");
  write_file(dir_.path() / "elsewhere" / "copy.S", "nop\n");
  EXPECT_EQ(key(toolchain(), dir_.path() / "elsewhere" / "copy.S"), key());
}

TEST_F(CacheKeyTest, ChangedSourceByteChangesKey) {
  const std::string before = key();
  // The new text is also four bytes long, so a key built on the length alone would not notice.
  write_file(source(), "nop\r");
  EXPECT_NE(key(), before);
}

TEST_F(CacheKeyTest, TouchedProgramsChangeKey) {
  const std::string before = key();
  // One nanosecond earlier is enough to change the key.
  set_mtime(kvsc(), 0x0102030405, 0x06070808);
  const std::string touched_nanoseconds = key();
  EXPECT_NE(touched_nanoseconds, before);
  set_mtime(kvsc(), 0x0102030406, 0x06070809);
  EXPECT_NE(key(), before);
  EXPECT_NE(key(), touched_nanoseconds);
  // Putting the old time back brings the old key back: the key depends on the present state of the
  // files and not on what was asked before.
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_EQ(key(), before);
  set_mtime(objdump(), 1700000001, 0);
  EXPECT_NE(key(), before);
}

TEST_F(CacheKeyTest, ResizedCompilerChangesKey) {
  const std::string before = key();
  write_file(kvsc(), "compiler2");
  // The write moved the time, so it is put back. The size, 9 bytes against 8, is then all that
  // differs.
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_NE(key(), before);
}

// The new contents have the same 8 bytes in length and the time is put back, so path, size and
// time all agree and the key stays. A compiler is told apart by these three, not by its code.
TEST_F(CacheKeyTest, ProgramContentsAreNotRead) {
  const std::string before = key();
  write_file(kvsc(), "COMPILER");
  set_mtime(kvsc(), 0x0102030405, 0x06070809);
  EXPECT_EQ(key(), before);
}

// Three detours to the same programs: a link to the SDK directory, a ".." in its path and a link
// to the compiler itself. Each resolves to the same real path, and the last takes size and time
// from the link's target.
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
  // The NUL after each flag keeps these apart: "-g", NUL, "x", NUL against "-gx", NUL.
  EXPECT_NE(key({"-g", "x"}), key({"-gx"}));
  EXPECT_NE(key({}), key({"-O"}));
  EXPECT_NE(key({"-O2"}), key({"--O2"}));
  // The flags are hashed in the order given, not sorted.
  EXPECT_NE(key({"-O0", "-g"}), key({"-g", "-O0"}));
}

TEST_F(CacheKeyTest, TargetIsPartOfKey) {
  // Changes the target alone; the programs and the source are the same files, so the key can
  // differ only through the target's name.
  Toolchain other = toolchain();
  other.target = "zeq22";
  EXPECT_NE(key(other, source()), key());
}

// Each input that goes into the key must be readable, or no key comes back. The error is compared
// whole, so both its kind and the system's message are fixed.
TEST_F(CacheKeyTest, UnreadableInputsAreIo) {
  write_file(dir_.path() / "plain-file", "");
  struct Case {
    std::string name;
    Toolchain tools;
    fs::path source;
    std::string message;
  };
  Toolchain no_objdump = toolchain();
  // The compiler is still there, so this case shows that the second program is looked at too.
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

// 64 lower-case digits, as a real key has. The bad-record cases below search for its beginning and
// its end, so a change here has to fit them.
const std::string SAMPLE_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The three digests follow different patterns, counting up, counting down and constant, so that
// mixed-up products show in the text. Metadata of size 0 checks that zero is written as "0".
EntryRecord sample() {
  EntryRecord record;
  record.key = SAMPLE_KEY;
  // This is the escaped form, as it stands in the record: two backslashes for one in the path, and
  // \x1b as four ordinary characters.
  record.source = "/home/a\\\\b/runtime \\x1b.S";
  record.made = 1700000000;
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

// The record has a fixed order and one line per field, and ends in a newline. Reading the text
// back must give an equal record, so nothing is lost on the way.
TEST(EntryRecord, TextIsPinned) {
  const std::string text = format_record(sample());
  EXPECT_EQ(text,
            "zeq-stack-kernel-entry-v2\n"
            "key 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
            "source /home/a\\\\b/runtime \\x1b.S\n"
            "made 1700000000\n"
            "kernel.gp 3683 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
            "kernel.o 1360 fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0efeeedecebeae9e8e7e6e5e4e3e2e1e0\n"
            "kernel.json 0 a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5\n");
  EXPECT_EQ(parse_record(text), sample());
}

TEST(EntryRecord, AnythingElseIsNoRecord) {
  const std::string good = format_record(sample());
  // Replaces the first match. A pattern that is no longer in the text makes find return npos and
  // replace throw, so a stale case cannot go unnoticed.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case damages one thing in a good record. Several, such as " 01360 ", " +1360 " or
  // upper-case digits, name the same value in another spelling; taking them would give one record
  // several texts. 18446744073709551616 is 2^64, one more than a 64-bit size holds, and would wrap
  // to 0 if the overflow were missed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no final newline", good.substr(0, good.size() - 1)},
      {"a line more", good + "\n"},
      {"the version before", replaced("-v2", "-v1")},
      {"another version", replaced("-v2", "-v3")},
      {"no key", replaced("key " + SAMPLE_KEY + "\n", "")},
      {"short key", replaced("cdef\nsource", "cde\nsource")},
      {"upper-case key", replaced("key 0123456789abcdef", "key 0123456789ABCDEF")},
      {"raw escape in the source", replaced("\\x1b", "\x1b")},
      {"raw carriage return in the source", replaced("\\x1b", "\r")},
      {"invalid UTF-8 in the source", replaced("\\x1b", "\xff")},
      {"no time", replaced("made 1700000000\n", "")},
      {"time with a leading zero", replaced("made 1700000000", "made 01700000000")},
      {"negative time", replaced("made 1700000000", "made -1")},
      {"time and more", replaced("made 1700000000", "made 1700000000 x")},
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

// The source is recorded as printable() escapes it, so that no path can
// break the record's lines, and made absolute.
TEST(EntryRecord, SourcePathIsEscapedAndAbsolute) {
  ScratchDir dir;
  // Unescaped, the newline in this name would start a new record line that reads like the one for
  // kernel.o.
  const fs::path source = dir.path() / "evil\nkernel.o 1 x\x1b.S";
  write_file(source, "nop\n");
  write_file(dir.path() / "products.gp", "gp");
  write_file(dir.path() / "products.json", "{}");
  // The object's path is never created. Its size and digest come from the bytes passed separately,
  // which are the 3 bytes below.
  const KernelArtifact products{dir.path() / "products.gp", dir.path() / "unused.o", dir.path() / "products.json"};
  const std::uint8_t object[] = {1, 2, 3};
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  auto record = describe_products(CacheEntry{dir.path(), SAMPLE_KEY}, source, products, object);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->key, SAMPLE_KEY);
  // The newline has become a backslash and an "n", and the escape byte the four characters \x1b,
  // so the path stays on one line.
  EXPECT_EQ(record->source, dir.path().string() + "/evil\\nkernel.o 1 x\\x1b.S");
  EXPECT_GE(record->made, before);
  // Leaves a minute for a slow machine.
  EXPECT_LE(record->made, before + 60);
  EXPECT_EQ(record->gp.size, 2u);
  EXPECT_EQ(to_hex(record->gp.sha256), independent_sha256_hex("gp"));
  EXPECT_EQ(record->object.size, 3u);
  EXPECT_EQ(record->metadata.size, 2u);
  EXPECT_EQ(parse_record(format_record(*record)), *record);

  // The working directory belongs to the whole process, so it is put back right after the call,
  // before an assertion can leave the test. No runtime.S exists there: the path is made absolute
  // without the file being needed.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto relative = describe_products(CacheEntry{dir.path(), SAMPLE_KEY}, "runtime.S", products, object);
  fs::current_path(previous);
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(relative->source, (dir.path() / "runtime.S").string());
}

// The cache as a tool that looks after it sees it: entries filled by real
// compiles against the fake SDK, listed, checked, locked and removed.
class CacheContentsTest : public ::testing::Test {
 protected:
  void SetUp() override { sdk_ = test::FakeSdk::create(dir_.path() / "sdk"); }

  fs::path cache() const { return dir_.path() / "cache"; }
  // Fills the entry of a source with this text and returns it.
  CacheEntry fill(const std::string& text) {
    // Each call writes a new file, yet the key depends on the text. Filling the same text twice
    // therefore reaches the same entry from two source paths, which the test of a hit relies on.
    const fs::path source = dir_.path() / ("source" + std::to_string(++sources_) + ".S");
    write_file(source, text);
    const Toolchain tools = Toolchain::from_sdk(sdk_.root);
    auto compiled = tools.compile(source, dir_.path() / "out", "static_runtime", {});
    EXPECT_TRUE(compiled.has_value()) << compiled.error();
    // After a failed compile an empty artifact stands in, because a function with a result cannot
    // use ASSERT; the failure is already recorded above.
    return test::entry_of(compiled ? compiled->artifact : KernelArtifact{});
  }

  ScratchDir dir_;
  ScopedEnv root_{"ZEQ_KERNEL_CACHE", (dir_.path() / "cache").string()};
  test::FakeSdk sdk_;
  int sources_ = 0;
};

TEST_F(CacheContentsTest, ListsEntriesAndStaging) {
  // Nothing has been compiled yet, so the root does not exist.
  auto empty = list_cache(cache());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->keys.empty() && empty->staging.empty()) << "a missing root is an empty cache";

  const CacheEntry a = fill("a:\n");
  const CacheEntry b = fill("b:\n");
  // A lock file or a record without its directory still lists its key, so that leftovers can be
  // found and removed.
  const std::string lone_lock(64, '1');
  const std::string lone_record(64, '2');
  write_file(cache() / (lone_lock + ".lock"), "");
  write_file(cache() / (lone_record + ".record"), "");
  // A staging directory is named by a dot, the full key, another dot and a suffix. The names below
  // miss this form or that of a key and must be passed over; 64 times "A" has the right length but
  // the wrong case.
  fs::create_directories(cache() / ("." + a.key + ".Ab12Cd"));
  for (const char* other : {"README", ".hidden", "0123", ".0123.abcdef"}) write_file(cache() / other, "");
  fs::create_directories(cache() / (std::string(64, 'A')));

  auto contents = list_cache(cache());
  ASSERT_TRUE(contents.has_value()) << contents.error();
  std::vector<std::string> keys = {a.key, b.key, lone_lock, lone_record};
  // Keys come back sorted and without repeats, though a filled entry has both a directory and a
  // record under its key. The digests are not known beforehand, so the expected list is sorted
  // here.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(contents->keys, keys);
  ASSERT_EQ(contents->staging.size(), 1u);
  EXPECT_EQ(contents->staging[0].path, cache() / ("." + a.key + ".Ab12Cd"));
  EXPECT_EQ(contents->staging[0].key, a.key);

  write_file(dir_.path() / "file", "");
  // Unlike a missing root, one that is a file is an error, and the message names the path.
  auto unreadable = list_cache(dir_.path() / "file");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), linker::io_error("list " + (dir_.path() / "file").string() + ": Not a directory"));
}

// Each kind of damage is named as a value, with a line that says what is wrong.
TEST_F(CacheContentsTest, CheckSaysWhatIsWrong) {
  struct Case {
    std::string name;
    std::function<void(const CacheEntry&)> damage;
    EntryFault fault;
    std::string message;
  };
  // Changes a field and writes the record out again in proper form. The record still parses, so
  // the check gets past BadRecord to the fault that the case is about.
  const auto rewrite_record = [](const CacheEntry& e, const std::function<void(EntryRecord&)>& change) {
    auto record = parse_record(test::read_text(entry_record_path(e)));
    ASSERT_TRUE(record.has_value());
    change(*record);
    write_file(entry_record_path(e), format_record(*record));
  };
  // An empty message marks the sound entry, whose fault is not looked at. A record of 1 GiB is
  // refused at 65536 bytes. An object size of 6 << 30, which is 6442450944, is refused for passing
  // the bound of 67108864. The changed metadata must keep its length, or the fault would be
  // WrongSize instead of WrongContents.
  const std::vector<Case> cases = {
      {"sound", [](const CacheEntry&) {}, EntryFault::NoRecord, ""},
      {"no record", [](const CacheEntry& e) { fs::remove(entry_record_path(e)); }, EntryFault::NoRecord, "no record"},
      {"record a directory",
       [](const CacheEntry& e) {
         fs::remove(entry_record_path(e));
         fs::create_directory(entry_record_path(e));
       },
       EntryFault::BadRecord, "the record is not a regular file"},
      {"record garbled", [](const CacheEntry& e) { write_file(entry_record_path(e), "zeq-stack-kernel-entry-v2\n"); },
       EntryFault::BadRecord, "the record is not one this version writes"},
      {"record huge", [](const CacheEntry& e) { fs::resize_file(entry_record_path(e), std::uintmax_t{1} << 30); },
       EntryFault::BadRecord, "the record cannot be read: kernel cache record {record} holds more than 65536 bytes"},
      {"another key",
       [&](const CacheEntry& e) { rewrite_record(e, [](EntryRecord& r) { r.key = std::string(64, 'c'); }); },
       EntryFault::OtherKey, "the record was made for the key " + std::string(64, 'c')},
      {"entry a file",
       [](const CacheEntry& e) {
         // NotAFile covers the wrong kind of thing in both directions: here a file where a
         // directory belongs, and further down a directory where a file belongs.
         fs::remove_all(entry_directory(e));
         write_file(entry_directory(e), "");
       },
       EntryFault::NotAFile, "the entry is not a directory"},
      {"object missing", [](const CacheEntry& e) { fs::remove(entry_products(e).object); }, EntryFault::MissingProduct,
       "kernel.o is missing"},
      {"metadata a directory",
       [](const CacheEntry& e) {
         fs::remove(entry_products(e).metadata);
         fs::create_directory(entry_products(e).metadata);
       },
       EntryFault::NotAFile, "kernel.json is not a regular file"},
      {"gp truncated", [](const CacheEntry& e) { write_file(entry_products(e).gp, "gp"); }, EntryFault::WrongSize,
       "kernel.gp is 2 bytes, its record says 13"},
      {"object claimed past its bound",
       [&](const CacheEntry& e) { rewrite_record(e, [](EntryRecord& r) { r.object.size = std::uint64_t{6} << 30; }); },
       EntryFault::WrongSize,
       "the record says kernel.o is 6442450944 bytes, more than a kernel object may hold (67108864)"},
      {"metadata changed, same size",
       [](const CacheEntry& e) { write_file(entry_products(e).metadata, "{\"kernelz\":[]}\n"); },
       EntryFault::WrongContents, "kernel.json does not match its record's digest"},
      {"object rejected, record to match",
       [&](const CacheEntry& e) {
         // The record gets the size and digest of the new bytes, so both comparisons pass and the
         // inspection of the object is what fails. Without the rewrite the case would end at
         // WrongSize or WrongContents.
         write_file(entry_products(e).object, "0123456789");
         rewrite_record(e, [&](EntryRecord& r) {
           r.object.size = 10;
           Sha256 digest;
           digest.update("0123456789");
           r.object.sha256 = *digest.finish();
         });
       },
       EntryFault::BadObject, "kernel.o fails inspection: link error: kernel object is not little-endian ELF32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is the same each time round, so without this the next fill would find the entry
    // that the last case damaged.
    fs::remove_all(cache());
    const CacheEntry entry = fill("start:\n");
    c.damage(entry);
    auto checked = check_entry(entry);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      auto record = read_record(entry);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->key, entry.key);
      // The cache was just cleared, so the record comes from this round's compile and names the
      // source file numbered last.
      EXPECT_EQ(record->source, (dir_.path() / ("source" + std::to_string(sources_) + ".S")).string());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().fault, c.fault);
    std::string message = c.message;
    // The record's path depends on the scratch directory and the key, so the table holds a mark of
    // 8 characters in its place.
    if (const auto at = message.find("{record}"); at != std::string::npos)
      message.replace(at, 8, entry_record_path(entry).string());
    EXPECT_EQ(checked.error().message, message);
  }
}

// The lock excludes every other holder, without waiting when asked to try.
TEST_F(CacheContentsTest, TryLockSeesAHeldLock) {
  const CacheEntry entry = fill("a:\n");
  auto held = lock_entry(entry);
  ASSERT_TRUE(held.has_value()) << held.error();
  // The answer has two layers: the outer one tells whether trying worked, the inner one whether
  // the lock was had. A busy lock is an empty inner value, not an error. It is refused even to the
  // process that holds it.
  auto busy = try_lock_entry(entry);
  ASSERT_TRUE(busy.has_value()) << busy.error();
  EXPECT_FALSE(busy->has_value());
  held->file.reset();
  auto free = try_lock_entry(entry);
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_TRUE(free->has_value());
}

// Removing an entry takes away its directory, record and lock file, leaves
// the other entries alone, and the next compile fills it again.
TEST_F(CacheContentsTest, RemoveEntry) {
  const CacheEntry a = fill("a:\n");
  const CacheEntry b = fill("b:\n");
  auto lock = lock_entry(a);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  // The caller must already hold the lock, and hands it over by moving it in.
  ASSERT_TRUE(remove_entry(a, std::move(*lock)).has_value());
  auto contents = list_cache(cache());
  ASSERT_TRUE(contents.has_value());
  // A directory, record or lock file left behind would still list a's key, so this one comparison
  // covers all three.
  EXPECT_EQ(contents->keys, std::vector<std::string>{b.key});
  EXPECT_TRUE(check_entry(b).has_value());
  EXPECT_EQ(check_entry(a).error().fault, EntryFault::NoRecord);

  // An entry that is only a file where its directory belongs goes as well.
  write_file(entry_directory(a), "");
  // The first removal took the lock file as well, so locking has to work without an old one.
  auto again = lock_entry(a);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(remove_entry(a, std::move(*again)).has_value());
  EXPECT_FALSE(fs::exists(entry_directory(a)));
}

// A build waiting for the lock of an entry that is removed meanwhile holds,
// once it has the lock, the lock file that is at the path, not the unlinked
// one: nobody else can take the entry's lock while it fills.
TEST_F(CacheContentsTest, LockTakenDuringRemovalStillExcludes) {
  const CacheEntry entry = fill("a:\n");
  auto held = lock_entry(entry);
  ASSERT_TRUE(held.has_value());
  // The child reports on "locked" that it has the lock, and keeps it until the parent writes to
  // "done".
  int locked[2];
  int done[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    held->file.reset();  // the child's copy; the parent still holds the lock
    auto lock = lock_entry(entry);
    // The outcome travels as a byte, since a failed assertion in the child would not reach the
    // parent's test result.
    const char byte = lock ? '1' : '0';
    // Leaving by _exit skips the destructors and exit handlers copied from the parent, which would
    // otherwise clean up things the parent still uses.
    if (::write(locked[1], &byte, 1) != 1) ::_exit(1);
    char ignored;
    if (::read(done[0], &ignored, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::usleep(100'000);  // the child is waiting for the lock, or soon will be
  // Removes the lock file while the child waits for it. Should the child come late, it takes a
  // fresh lock and the checks below still hold, but the race is then not exercised.
  ASSERT_TRUE(remove_entry(entry, std::move(*held)).has_value());
  char byte = 0;
  // Blocks until the child has its answer, so the attempt below cannot run too early.
  ASSERT_EQ(::read(locked[0], &byte, 1), 1);
  EXPECT_EQ(byte, '1');
  auto other = try_lock_entry(entry);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_FALSE(other->has_value()) << "two processes hold the entry's lock";
  // Lets the child end, and with it its lock; before this point the child must still be holding
  // it.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  // A signal can interrupt the wait, which is then simply started again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {locked[0], locked[1], done[0], done[1]}) ::close(fd);
}

// Under a free lock, every staging directory is abandoned; one whose key's
// lock is held belongs to a running build and stays.
TEST_F(CacheContentsTest, RemoveAbandonedStaging) {
  const CacheEntry a = fill("a:\n");
  const CacheEntry b = fill("b:\n");
  const fs::path of_a = cache() / ("." + a.key + ".aaaaaa");
  const fs::path of_b = cache() / ("." + b.key + ".bbbbbb");
  // The nested directory shows that removal takes the contents too.
  fs::create_directories(of_a / "source");
  fs::create_directories(of_b);
  auto held = lock_entry(b);
  ASSERT_TRUE(held.has_value());
  // With nullptr the caller holds no lock, so each key's lock is tried: a's is free and its
  // directory goes, b's is held and its directory stays. The result counts the directories
  // removed.
  EXPECT_EQ(remove_abandoned_staging(cache(), nullptr), 1u);
  EXPECT_FALSE(fs::exists(of_a));
  EXPECT_TRUE(fs::exists(of_b));
  // Naming b tells the call not to take b's lock for that of a running build; tried again, the
  // caller's own lock would look busy.
  EXPECT_EQ(remove_abandoned_staging(cache(), &b), 1u) << "the caller holds b's lock";
  EXPECT_FALSE(fs::exists(of_b));
}

// A hit marks its entry used: the record's time becomes now, which is the
// entry's last use; the record's text stays as the fill wrote it.
TEST_F(CacheContentsTest, HitMarksTheEntryUsed) {
  const CacheEntry entry = fill("a:\n");
  const std::string record = test::read_text(entry_record_path(entry));
  // A time far in the past, so that the change made by the hit cannot be missed.
  set_mtime(entry_record_path(entry), 1000, 0);
  auto before = entry_usage(entry);
  ASSERT_TRUE(before.has_value() && before->has_value());
  EXPECT_EQ((*before)->last_used, 1000);

  // Taken before the second fill, so the new time can be no earlier.
  const std::int64_t start = std::time(nullptr);
  fill("a:\n");  // the same bytes: a hit
  auto after = entry_usage(entry);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_GE((*after)->last_used, start);
  // The second fill used another source path, but the record still names the first: a hit moves
  // the time and rewrites nothing.
  EXPECT_EQ(test::read_text(entry_record_path(entry)), record);
}

// An entry's bytes are those of its record and its products; its last use is
// the record's time, or the entry directory's without a record; a key with
// only a lock file is no entry.
TEST_F(CacheContentsTest, EntryUsage) {
  const CacheEntry entry = fill("a:\n");
  const KernelArtifact products = entry_products(entry);
  const std::uint64_t product_bytes =
      fs::file_size(products.gp) + fs::file_size(products.object) + fs::file_size(products.metadata);
  const std::uint64_t bytes = product_bytes + fs::file_size(entry_record_path(entry));
  set_mtime(entry_record_path(entry), 2000, 0);
  auto usage = entry_usage(entry);
  ASSERT_TRUE(usage.has_value()) << usage.error();
  ASSERT_TRUE(usage->has_value());
  EXPECT_EQ((*usage)->bytes, bytes);
  EXPECT_EQ((*usage)->last_used, 2000);

  fs::remove(entry_record_path(entry));
  // Set by hand to a value unlike the record's 2000, so it is clear which time was read.
  set_mtime(entry_directory(entry), 3000, 0);
  usage = entry_usage(entry);
  ASSERT_TRUE(usage.has_value() && usage->has_value());
  // The missing record takes its own bytes out of the sum; the products still count in full.
  EXPECT_EQ((*usage)->bytes, product_bytes);
  EXPECT_EQ((*usage)->last_used, 3000);

  const CacheEntry lone{cache(), std::string(64, '1')};
  write_file(entry_lock_path(lone), "");
  usage = entry_usage(lone);
  // No entry is an empty value inside a successful result, so a caller can tell it from a failed
  // look.
  ASSERT_TRUE(usage.has_value());
  EXPECT_FALSE(usage->has_value());
}

}  // namespace
}  // namespace zeq::toolchain
