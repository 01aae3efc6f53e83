// Tests of the kernel.gp container: the exact bytes, the round trip and every
// way a file can be refused.
#include "sdk/container.hpp"

#include <gtest/gtest.h>

#include "testing/printers.hpp"

namespace zeq::sdk {
namespace {

// Checks write_container and read_container against one small container whose file is spelled out
// byte by byte. The writer must produce those bytes and the reader must accept them, so a mistake
// made the same way in both would still show. Most refusal cases are altered copies of the same
// bytes, and each is compared by its exact message.
const Container SMALL{"zeq21", {0x7F, 'E', 'L', 'F'}, "{}\n"};

// The container of SMALL, byte for byte.
const std::vector<std::uint8_t> SMALL_BYTES = {
    'Z',  'Q',  'G',  'P',        // magic
    0x01, 0x00,                   // version 1
    0x05, 0x00,                   // target name length
    0x04, 0x00, 0x00, 0x00,       // object length
    0x03, 0x00, 0x00, 0x00,       // metadata length
    0x31, 0x20, 0x29, 0x80,       // CRC-32 of the rest: 0x80292031
    'z',  'e',  'q',  '2',  '1',  // target
    0x7F, 'E',  'L',  'F',        // object
    '{',  '}',  '\n',             // metadata
};

TEST(ContainerTest, WritesExactBytes) {
  auto bytes = write_container(SMALL);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, SMALL_BYTES);
}

TEST(ContainerTest, ReadsBackWhatItWrote) {
  auto container = read_container(SMALL_BYTES);
  ASSERT_TRUE(container.has_value()) << container.error();
  EXPECT_EQ(*container, SMALL);

  // An empty object and empty metadata are valid: both lengths are 0 and the checksum covers just
  // the 5 bytes of the target name.
  const Container empty{"zeq21", {}, ""};
  auto bytes = write_container(empty);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), CONTAINER_HEADER_SIZE + 5);
  EXPECT_EQ(read_container(*bytes), empty);
}

struct DamageCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* message;
};

// The offset must be below 32, the size of SMALL_BYTES, since operator[] does not check it. The
// stored checksum is not recomputed.
std::vector<std::uint8_t> changed(std::size_t offset, std::uint8_t value) {
  auto bytes = SMALL_BYTES;
  bytes[offset] = value;
  return bytes;
}

// The size must not exceed 32, or the end iterator would pass the end of SMALL_BYTES.
std::vector<std::uint8_t> prefix(std::size_t size) {
  return {SMALL_BYTES.begin(), SMALL_BYTES.begin() + static_cast<std::ptrdiff_t>(size)};
}

std::vector<std::uint8_t> extended() {
  auto bytes = SMALL_BYTES;
  bytes.push_back(0);
  return bytes;
}

class ContainerDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ContainerDamageTest, IsRefused) {
  auto container = read_container(GetParam().bytes);
  ASSERT_FALSE(container.has_value());
  EXPECT_EQ(container.error().kind, SdkErrorKind::Container);
  EXPECT_EQ(container.error().message, GetParam().message);
}

// Each case passes the checks that come before the one it is meant for. prefix(12) has the magic
// but not the full 20-byte header; prefix(30) has a whole header, which promises 20 + 5 + 4 + 3 =
// 32 bytes. Offset 4 is the low byte of the version. The object starts at 20 + 5 = 25, so offset
// 26 is its 'E'; changing it leaves every length right, and only the checksum can notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerDamageTest,
    ::testing::Values(DamageCase{"Empty", {}, "not a kernel.gp file (bad magic)"},
                      DamageCase{"ElfObject", {0x7F, 'E', 'L', 'F', 1, 1, 1, 0}, "not a kernel.gp file (bad magic)"},
                      DamageCase{"ShortHeader", prefix(12), "kernel.gp header is truncated"},
                      DamageCase{"Version", changed(4, 2), "unsupported kernel.gp version 2"},
                      DamageCase{"Truncated", prefix(30), "kernel.gp is truncated (30 bytes, header promises 32)"},
                      DamageCase{"Trailing", extended(), "kernel.gp has 1 bytes after its metadata"},
                      DamageCase{"FlippedObjectByte", changed(26, 'e'),
                                 "kernel.gp checksum mismatch (stored 0x80292031, computed 0x87852507)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zeq::sdk
