// The bounded reader: an input at its bound is read whole, one byte more is
// refused with the message that names it, and an endless device costs no more
// than its bound.
#include "support/input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/scratch_dir.hpp"

namespace zeq {
namespace {

constexpr InputLimit TEN{"test input", 10};

// The lengths 0, 10 and 11 stand on both sides of the bound. The 10-byte file is accepted only
// after a further one-byte request finds the end.
TEST(Input, ReadsUpToItsBoundAndRefusesOneBytePast) {
  const test::ScratchDir dir;
  const struct {
    std::string text;
    bool fits;
  } cases[] = {{"", true}, {"0123456789", true}, {"0123456789x", false}};
  for (const auto& c : cases) {
    const auto path = dir / "input";
    test::write_file(path, c.text);
    const auto bytes = read_input(path, TEN);
    ASSERT_EQ(bytes.has_value(), c.fits) << c.text;
    if (c.fits) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.text);
    } else {
      EXPECT_EQ(bytes.error().failure, InputFailure::TooLarge);
      EXPECT_EQ(bytes.error().message(), "test input " + path.string() + " holds more than 10 bytes");
    }
  }
}

// The first read asks for 11 bytes; when the device supplies them all, the piece is refused before
// the callback runs and `seen` stays 0. The check allows up to 10 because shorter reads could hand
// over some bytes first.
TEST(Input, AnEndlessDeviceStopsAtItsBound) {
  std::uint64_t seen = 0;
  const auto streamed =
      stream_input("/dev/zero", TEN, [&](std::span<const std::uint8_t> piece) { seen += piece.size(); });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "test input /dev/zero holds more than 10 bytes");
  EXPECT_LE(seen, 10u);
  const UniqueFd fd(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  // Through a descriptor the message carries the caller's name for the input, not the path that
  // was opened.
  const auto bytes = read_input(fd.get(), "standard input", TEN);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "test input standard input holds more than 10 bytes");
}

TEST(Input, StreamsEveryByteInOrderAndSaysWhySystemFailuresHappen) {
  const test::ScratchDir dir;
  // 200000 bytes exceed three full buffers of 65536 (196608), so the text has to arrive in at
  // least four pieces. The bound equals the size, so this also streams an input exactly at its
  // limit.
  const std::string text(200000, 'a');
  test::write_file(dir / "big", text);
  std::string seen;
  const auto total =
      stream_input(dir / "big", InputLimit{"big", text.size()},
                   [&](std::span<const std::uint8_t> piece) { seen.append(piece.begin(), piece.end()); });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, text.size());
  EXPECT_EQ(seen, text);

  const auto missing = read_input(dir / "missing", TEN);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, InputFailure::System);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  // Opening a directory read-only succeeds, so this error comes from the read, while the missing
  // file above already fails at open.
  const auto directory = read_input(dir.path(), TEN);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Is a directory");
}

}  // namespace
}  // namespace zeq
