// Kernel object inspection: identification, machine and full-parse failures,
// each with the error variant and text that callers see.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "toolchain/testing.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::toolchain {
namespace {

using linker::ElfError;
using linker::ElfErrorKind;
using namespace testing;

// Objects are made once for the whole suite.
class InspectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path& d = dir_->path();
    objects_ = new std::map<std::string, std::string>{
        {"valid", make_object(d, "valid", object_yaml())},
        {"64-bit", make_object(d, "elf64", object_yaml("ELFCLASS64"))},
        {"big-endian", make_object(d, "msb", object_yaml("ELFCLASS32", "ELFDATA2MSB"))},
        {"machine 40", make_object(d, "arm", object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_ARM"))},
        {"machine 62", make_object(d, "x86-64", object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_X86_64"))},
        {"data out of range",
         make_object(d, "data", object_yaml("ELFCLASS32", "ELFDATA2LSB", "0xF8", "    ShOffset: 0x10000\n"))},
        {"name out of range",
         make_object(d, "name", object_yaml("ELFCLASS32", "ELFDATA2LSB", "0xF8", "    ShName: 0x10000\n"))},
    };
  }
  static void TearDownTestSuite() {
    delete objects_;
    delete dir_;
  }
  static const std::string& object(const std::string& name) { return objects_->at(name); }

  static TempDir* dir_;
  static std::map<std::string, std::string>* objects_;
};
TempDir* InspectTest::dir_ = nullptr;
std::map<std::string, std::string>* InspectTest::objects_ = nullptr;

struct InspectCase {
  std::string name;
  std::function<std::string()> bytes;
  std::optional<ElfErrorKind> kind;  // nullopt: accepted
  std::string message;               // empty: any reader message
};

constexpr const char* NOT_ELF32 = "kernel object is not little-endian ELF32";

TEST_F(InspectTest, Table) {
  auto prefix = [](const std::string& name, std::size_t size) {
    return [name, size] { return object(name).substr(0, size); };
  };
  auto patched = [](std::size_t offset, char value) {
    return [offset, value] {
      std::string bytes = object("valid");
      bytes[offset] = value;
      return bytes;
    };
  };
  const std::vector<InspectCase> cases = {
      {"valid", [] { return object("valid"); }, std::nullopt, ""},
      {"empty", [] { return std::string(); }, ElfErrorKind::Link, NOT_ELF32},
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
      {"header only, 20 bytes", prefix("valid", 20), ElfErrorKind::Object, ""},
      {"full header, section table cut off", prefix("valid", 52), ElfErrorKind::Object,
       "section header table extends past the end of the object"},
      {"section data out of range", [] { return object("data out of range"); }, ElfErrorKind::Object, ""},
      {"section name out of range", [] { return object("name out of range"); }, ElfErrorKind::Object, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.bytes();
    const auto vector = as_vector(bytes);
    auto result = inspect_object(vector);
    EXPECT_EQ(vector, as_vector(bytes)) << "inspection must not modify the bytes";
    if (!c.kind) {
      EXPECT_TRUE(result.has_value()) << result.error().debug();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind) << result.error().debug();
    if (!c.message.empty())
      EXPECT_EQ(result.error().message, c.message);
    else
      EXPECT_FALSE(result.error().message.empty());
  }
}

TEST_F(InspectTest, DisplayTexts) {
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(inspect_object(empty).error().display(), "link error: kernel object is not little-endian ELF32");
  const auto arm = as_vector(object("machine 62"));
  EXPECT_EQ(inspect_object(arm).error().display(), "link error: ELF machine 0x3e is not Orvanne");
  const auto header = as_vector(object("valid").substr(0, 20));
  const ElfError error = inspect_object(header).error();
  EXPECT_EQ(error.display(), "object error: " + error.message);
  EXPECT_EQ(error.causes(), std::vector<std::string>{error.message});
}

TEST_F(InspectTest, ArtifactReadsOnlyItsObject) {
  TempDir dir;
  const KernelArtifact artifact{dir.path() / "missing.gp", dir.path() / "kernel.o", dir.path() / "missing.json"};
  write_bytes(artifact.object, object("valid"));
  EXPECT_TRUE(artifact.inspect().has_value());
  write_bytes(artifact.object, object("machine 40"));
  EXPECT_EQ(artifact.inspect().error(), linker::link_error("ELF machine 0x28 is not Orvanne"));
}

TEST_F(InspectTest, ArtifactWithoutObjectIsIo) {
  TempDir dir;
  const KernelArtifact artifact{dir.path() / "kernel.gp", dir.path() / "kernel.o", dir.path() / "kernel.json"};
  const ElfError error = artifact.inspect().error();
  EXPECT_EQ(error, linker::io_error("No such file or directory"));
  EXPECT_EQ(error.display(), "I/O error: No such file or directory");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});
}

}  // namespace
}  // namespace zeq::toolchain
