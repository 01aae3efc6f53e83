// Kernel object inspection: identification, machine and full-parse failures,
// each with the error variant and text that callers see; reading an object
// file reads that file only.
#include "toolchain/inspect.hpp"

#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "device/zeq21.hpp"
#include "support/bytes.hpp"
#include "testing/elf_view.hpp"
#include "testing/fake_sdk.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/yaml_object.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::toolchain {
namespace {

using linker::ElfError;
using linker::ElfErrorKind;
using test::object_yaml;
using test::ScratchDir;
using test::write_file;
using test::yaml_object;
using Bytes = std::vector<std::uint8_t>;

// The machine number as decimal text, because object_yaml takes the machine as a string, be it a
// name such as EM_ARM or a number.
const std::string MACHINE = std::to_string(zeq21::ELF_MACHINE);

// Objects are made once for the whole suite.
class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests share these bytes, so a case that needs a damaged object changes a copy.
    objects_ = new std::map<std::string, Bytes>{
        {"valid", yaml_object(object_yaml())},
        {"64-bit", yaml_object(object_yaml("ELFCLASS64"))},
        {"big-endian", yaml_object(object_yaml("ELFCLASS32", "ELFDATA2MSB"))},
        {"machine 40", yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_ARM"))},
        {"machine 62", yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_X86_64"))},
        {"data out of range",
         yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", MACHINE, "    ShOffset: 0x10000\n"))},
        {"name out of range", yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", MACHINE, "    ShName: 0x10000\n"))},
    };
  }
  static void TearDownTestSuite() {
    delete objects_;
    // A repeated run of the suite sets the pointer again; until then it is null rather than
    // dangling.
    objects_ = nullptr;
  }
  // A misspelt name throws from at(), where operator[] would quietly insert an empty object.
  static const Bytes& object(const std::string& name) { return objects_->at(name); }
  // The default runtime's kernel object as the SDK stand-in assembles it.
  static Bytes runtime() {
    const auto assembled = test::assemble_runtime();
    // A failed assembly yields no bytes, which inspection rejects, so the default runtime row
    // fails instead of passing unnoticed.
    return assembled ? assembled->object : Bytes();
  }
  // The first `size` bytes of an object.
  static Bytes prefix_of(const std::string& name, std::size_t size) {
    const Bytes& whole = object(name);
    // The size is clamped to the object's length, since an iterator past the end would be
    // undefined; asking for too much gives the whole object.
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(size, whole.size())));
  }

  static std::map<std::string, Bytes>* objects_;
};
std::map<std::string, Bytes>* InspectTest::objects_ = nullptr;

// One row of the table. The bytes come from a function, so each input is built only when its row
// runs.
struct InspectCase {
  std::string name;
  std::function<Bytes()> bytes;
  std::optional<ElfErrorKind> kind;  // nullopt: accepted
  std::string message;               // empty: any reader message
};

// Length, magic, class and byte order failures share this text, so a row expecting it shows that
// one of these checks fired, not which.
constexpr const char* NOT_ELF32 = "kernel object is not little-endian ELF32";

TEST_F(InspectTest, Table) {
  auto prefix = [](const std::string& name, std::size_t size) {
    // Captured by value: the inner lambda runs from the table after this helper has returned, when
    // references to its parameters would dangle.
    return [name, size] { return prefix_of(name, size); };
  };
  // Overwrites one byte of a copy of the valid object. For example, patched(19, 1) sets the high
  // byte of the little-endian machine field, so a low byte of 0xf8 reads as 0x1f8.
  auto patched = [](std::size_t offset, std::uint8_t value) {
    return [offset, value] {
      Bytes bytes = object("valid");
      bytes[offset] = value;
      return bytes;
    };
  };
  const Bytes& valid = object("valid");
  // The section header table's offset (at byte 32 of an ELF32 header) and its entry count (at byte
  // 48) are read from the object, so the expected messages follow whatever yaml_object lays out.
  // An entry takes 40 bytes: 5 sections would give 200, printed as 0xc8.
  const std::uint32_t header_table = load_le32(valid.data() + 32);
  const std::uint16_t sections = load_le<std::uint16_t>(valid.data() + 48);
  // The lengths sit on the boundaries of the checks. 19 bytes is one short of the identification;
  // 20 gets through the machine check, so a foreign machine is still named and a valid one fails
  // in the reader; 52 (0x34) is a whole file header whose section table is missing.
  const std::vector<InspectCase> cases = {
      {"valid", [] { return object("valid"); }, std::nullopt, ""},
      {"empty", [] { return Bytes(); }, ElfErrorKind::Link, NOT_ELF32},
      {"19 bytes", prefix("valid", 19), ElfErrorKind::Link, NOT_ELF32},
      {"wrong magic", patched(1, 'e'), ElfErrorKind::Link, NOT_ELF32},
      {"class 0", patched(4, 0), ElfErrorKind::Link, NOT_ELF32},
      {"64-bit", [] { return object("64-bit"); }, ElfErrorKind::Link, NOT_ELF32},
      {"big-endian", [] { return object("big-endian"); }, ElfErrorKind::Link, NOT_ELF32},
      {"big-endian 19 bytes", prefix("big-endian", 19), ElfErrorKind::Link, NOT_ELF32},
      {"machine 40", [] { return object("machine 40"); }, ElfErrorKind::Link, "ELF machine 0x28 is not Orvanne"},
      {"machine 62", [] { return object("machine 62"); }, ElfErrorKind::Link, "ELF machine 0x3e is not Orvanne"},
      {"machine 0x1f8", patched(19, 1), ElfErrorKind::Link, "ELF machine 0x1f8 is not Orvanne"},
      {"machine 40, 20 bytes", prefix("machine 40", 20), ElfErrorKind::Link, "ELF machine 0x28 is not Orvanne"},
      {"header only, 20 bytes", prefix("valid", 20), ElfErrorKind::Object,
       "object is 0x14 bytes, shorter than an ELF32 file header (0x34 bytes)"},
      {"full header, section table cut off", prefix("valid", 52), ElfErrorKind::Object,
       fmt::format("section header table at offset 0x{:x} (0x{:x} bytes) runs past the end of the object (0x34 bytes)",
                   header_table, sections * 40)},
      {"section name table index out of range", patched(50, 99), ElfErrorKind::Object,
       fmt::format("section name string table index 99 out of range ({} sections)", sections)},
      // The parse reads the file header and the section header table; the
      // tables behind them are read, and their damage found, where a link
      // reads them.
      {"section data out of range", [] { return object("data out of range"); }, std::nullopt, ""},
      {"section name out of range", [] { return object("name out of range"); }, std::nullopt, ""},
      {"object type 2", patched(16, 2), std::nullopt, ""},
      {"default runtime", [] { return runtime(); }, std::nullopt, ""},
      {"default runtime, header table at an odd offset", [] { return test::with_header_table_moved(runtime(), 1); },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = c.bytes();
    // The second copy is what inspection sees, leaving the first to compare against afterwards.
    const Bytes bytes = original;
    auto result = inspect_object(bytes);
    EXPECT_EQ(bytes, original) << "inspection must not modify the bytes";
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error();
      // An accepted row has no error, so the checks below must not run for it.
      continue;
    }
    // This has to be an ASSERT because error() on a successful result is undefined. It ends the
    // test, so the rows after a wrongly accepted one do not run.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind) << result.error();
    if (!c.message.empty())
      EXPECT_EQ(result.error().message, c.message);
    else
      EXPECT_FALSE(result.error().message.empty());
  }
}

TEST_F(InspectTest, DisplayTexts) {
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(inspect_object(empty).error().display(), "link error: kernel object is not little-endian ELF32");
  EXPECT_EQ(inspect_object(object("machine 62")).error().display(), "link error: ELF machine 0x3e is not Orvanne");
  // Twenty valid bytes pass the identification and machine checks, so this error comes from the
  // reader and has the Object kind.
  const Bytes header = prefix_of("valid", 20);
  // The error is copied out, as the result holding it is a temporary that ends with this
  // statement.
  const ElfError error = inspect_object(header).error();
  EXPECT_EQ(error.display(), "object error: " + error.message);
  // The single cause is the bare message, without the kind prefix that display() adds.
  EXPECT_EQ(error.causes(), std::vector<std::string>{error.message});
}

// What a build checks of an entry: its object, read and inspected.
linker::ElfResult<void> inspect(const KernelArtifact& artifact) {
  // The bytes and the parse are dropped on return; only success or the error reaches the caller.
  auto object = read_kernel_object(artifact.object);
  if (!object) return std::unexpected(object.error());
  return {};
}

TEST(KernelArtifact, ReadsOnlyItsObject) {
  ScratchDir dir;
  // The other two products are never created, so any attempt to read them would fail the test.
  const KernelArtifact artifact{dir / "missing.gp", dir / "kernel.o", dir / "missing.json"};
  write_file(artifact.object, yaml_object(object_yaml()));
  EXPECT_TRUE(inspect(artifact).has_value()) << inspect(artifact).error();
  // The same path now holds an ARM object (machine 40, 0x28), so the second call must read the
  // file afresh.
  write_file(artifact.object, yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_ARM")));
  EXPECT_EQ(inspect(artifact).error(), linker::link_error("ELF machine 0x28 is not Orvanne"));
}

TEST(KernelArtifact, WithoutObjectIsIo) {
  ScratchDir dir;
  const KernelArtifact artifact{dir / "kernel.gp", dir / "kernel.o", dir / "kernel.json"};
  const ElfError error = inspect(artifact).error();
  // The text names no path, because read_kernel_object passes on only the message of the read
  // error.
  EXPECT_EQ(error, linker::io_error("No such file or directory"));
  EXPECT_EQ(error.display(), "I/O error: No such file or directory");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});
}

}  // namespace
}  // namespace zeq::toolchain
