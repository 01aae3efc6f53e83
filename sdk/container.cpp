// Serialisation of kernel.gp; see container.hpp for the layout.
#include "sdk/container.hpp"

#include <zlib.h>

#include <fmt/format.h>

namespace zeq::sdk {
namespace {

constexpr std::uint8_t MAGIC[4] = {'Z', 'Q', 'G', 'P'};

void put(std::vector<std::uint8_t>& out, std::uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t get(std::span<const std::uint8_t> bytes, std::size_t offset, unsigned size) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// zlib's crc32 takes at most UINT_MAX bytes per call.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    const auto chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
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
  if (container.target.size() > UINT16_MAX) return damaged("target name too long for kernel.gp");
  if (container.object.size() > UINT32_MAX) return damaged("object too large for kernel.gp");
  if (container.metadata.size() > UINT32_MAX) return damaged("metadata too large for kernel.gp");
  std::vector<std::uint8_t> out(MAGIC, MAGIC + 4);
  put(out, CONTAINER_VERSION, 2);
  put(out, container.target.size(), 2);
  put(out, container.object.size(), 4);
  put(out, container.metadata.size(), 4);
  put(out, 0, 4);  // checksum, filled in below
  out.insert(out.end(), container.target.begin(), container.target.end());
  out.insert(out.end(), container.object.begin(), container.object.end());
  out.insert(out.end(), container.metadata.begin(), container.metadata.end());
  const auto crc = checksum(std::span(out).subspan(CONTAINER_HEADER_SIZE));
  for (unsigned i = 0; i < 4; ++i) out[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

SdkResult<Container> read_container(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || !std::equal(MAGIC, MAGIC + 4, bytes.begin())) {
    return damaged("not a kernel.gp file (bad magic)");
  }
  if (bytes.size() < CONTAINER_HEADER_SIZE) return damaged("kernel.gp header is truncated");
  const auto version = get(bytes, 4, 2);
  if (version != CONTAINER_VERSION) {
    return damaged(fmt::format("unsupported kernel.gp version {}", version));
  }
  const std::uint64_t target_size = get(bytes, 6, 2);
  const std::uint64_t object_size = get(bytes, 8, 4);
  const std::uint64_t metadata_size = get(bytes, 12, 4);
  // Each part is below 2^32, so this sum cannot overflow 64 bits.
  const std::uint64_t total = CONTAINER_HEADER_SIZE + target_size + object_size + metadata_size;
  if (bytes.size() < total) {
    return damaged(fmt::format("kernel.gp is truncated ({} bytes, header promises {})",
                               bytes.size(), total));
  }
  if (bytes.size() > total) {
    return damaged(fmt::format("kernel.gp has {} bytes after its metadata", bytes.size() - total));
  }
  const auto stored = get(bytes, 16, 4);
  const auto actual = checksum(bytes.subspan(CONTAINER_HEADER_SIZE));
  if (stored != actual) {
    return damaged(fmt::format("kernel.gp checksum mismatch (stored 0x{:08x}, computed 0x{:08x})",
                               stored, actual));
  }
  Container container;
  auto at = bytes.begin() + CONTAINER_HEADER_SIZE;
  container.target.assign(at, at + static_cast<std::ptrdiff_t>(target_size));
  at += static_cast<std::ptrdiff_t>(target_size);
  container.object.assign(at, at + static_cast<std::ptrdiff_t>(object_size));
  at += static_cast<std::ptrdiff_t>(object_size);
  container.metadata.assign(at, at + static_cast<std::ptrdiff_t>(metadata_size));
  return container;
}

}  // namespace zeq::sdk
