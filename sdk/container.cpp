// Serialisation of kernel.gp; see container.hpp for the layout.
#include "sdk/container.hpp"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/bytes.hpp"

namespace zeq::sdk {
namespace {

// Turns a Container into the bytes of a kernel.gp file and back. The writer lays out a fixed-size
// header, appends target, object and metadata, then stores a checksum of the appended part in the
// header. The reader checks magic, header length, version, total length and checksum in that
// order, and copies the parts out once all of them have passed. Both directions share the checksum
// function and report failures as Container errors.
constexpr std::uint8_t MAGIC[4] = {'Z', 'Q', 'G', 'P'};

// zlib's crc32 takes at most UINT_MAX bytes per call.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
    // Passing the previous value back in continues the same CRC, so the split into chunks of at
    // most 1 GiB does not change the result; 2.5 GiB takes three rounds.
    crc = crc32(crc, bytes.data(), static_cast<uInt>(chunk));
    bytes = bytes.subspan(chunk);
  }
  return static_cast<std::uint32_t>(crc);
}

std::unexpected<SdkError> damaged(std::string message) {
  return sdk_error(SdkErrorKind::Container, std::move(message));
}

}  // namespace

SdkResult<std::vector<std::uint8_t>> write_container(const Container& container) {
  // These limits come before the narrowing casts below: a 65536-byte name would otherwise be
  // stored with length 0.
  if (container.target.size() > UINT16_MAX) return damaged("target name too long for kernel.gp");
  if (container.object.size() > UINT32_MAX) return damaged("object too large for kernel.gp");
  if (container.metadata.size() > UINT32_MAX) return damaged("metadata too large for kernel.gp");
  std::vector<std::uint8_t> out(MAGIC, MAGIC + 4);
  append_le<std::uint16_t>(out, CONTAINER_VERSION);
  append_le<std::uint16_t>(out, static_cast<std::uint16_t>(container.target.size()));
  append_le32(out, static_cast<std::uint32_t>(container.object.size()));
  append_le32(out, static_cast<std::uint32_t>(container.metadata.size()));
  append_le32(out, 0);  // checksum, filled in below
  out.insert(out.end(), container.target.begin(), container.target.end());
  out.insert(out.end(), container.object.begin(), container.object.end());
  out.insert(out.end(), container.metadata.begin(), container.metadata.end());
  const auto crc = checksum(std::span(out).subspan(CONTAINER_HEADER_SIZE));
  // The placeholder's offset: 4 bytes of magic, 2 of version, 2 of name length and two 4-byte
  // lengths precede it.
  store_le32(out.data() + 16, crc);
  return out;
}

SdkResult<Container> read_container(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that std::equal cannot read past a short or empty input.
  if (bytes.size() < 4 || !std::equal(MAGIC, MAGIC + 4, bytes.begin())) {
    return damaged("not a kernel.gp file (bad magic)");
  }
  if (bytes.size() < CONTAINER_HEADER_SIZE) return damaged("kernel.gp header is truncated");
  const auto version = load_le<std::uint16_t>(bytes.data() + 4);
  if (version != CONTAINER_VERSION) {
    return damaged(fmt::format("unsupported kernel.gp version {}", version));
  }
  const std::uint64_t target_size = load_le<std::uint16_t>(bytes.data() + 6);
  const std::uint64_t object_size = load_le32(bytes.data() + 8);
  const std::uint64_t metadata_size = load_le32(bytes.data() + 12);
  // Each part is below 2^32, so this sum cannot overflow 64 bits.
  const std::uint64_t total = CONTAINER_HEADER_SIZE + target_size + object_size + metadata_size;
  // Runs before the checksum, so a cut-off file is reported as truncated and not as a mismatch.
  if (bytes.size() < total) {
    return damaged(fmt::format("kernel.gp is truncated ({} bytes, header promises {})", bytes.size(), total));
  }
  if (bytes.size() > total) {
    return damaged(fmt::format("kernel.gp has {} bytes after its metadata", bytes.size() - total));
  }
  const auto stored = load_le32(bytes.data() + 16);
  const auto actual = checksum(bytes.subspan(CONTAINER_HEADER_SIZE));
  if (stored != actual) {
    return damaged(fmt::format("kernel.gp checksum mismatch (stored 0x{:08x}, computed 0x{:08x})", stored, actual));
  }
  Container container;
  // The input is now known to be exactly total bytes long, so the three steps stay inside it and
  // the last one finishes at its end.
  auto at = bytes.begin() + CONTAINER_HEADER_SIZE;
  container.target.assign(at, at + static_cast<std::ptrdiff_t>(target_size));
  at += static_cast<std::ptrdiff_t>(target_size);
  container.object.assign(at, at + static_cast<std::ptrdiff_t>(object_size));
  at += static_cast<std::ptrdiff_t>(object_size);
  container.metadata.assign(at, at + static_cast<std::ptrdiff_t>(metadata_size));
  return container;
}

}  // namespace zeq::sdk
