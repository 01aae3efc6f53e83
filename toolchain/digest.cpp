// SHA-256 through Nettle: a plain context inside the object, with no library
// start-up and no allocation, for the few kilobytes that make a cache key.
#include "toolchain/digest.hpp"

#include "support/bytes.hpp"

namespace zeq::toolchain {

static_assert(std::tuple_size_v<Sha256Value> == SHA256_DIGEST_SIZE);

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (finished_ || bytes.empty()) return;
  sha256_update(&context_, bytes.size(), bytes.data());
}

void Sha256::update(std::string_view bytes) { update(text_bytes(bytes)); }

ElfResult<Sha256Value> Sha256::finish() {
  if (finished_) return std::unexpected(linker::io_error("sha-256 digest failed"));
  finished_ = true;  // the context is spent
  Sha256Value value{};
  sha256_digest(&context_, value.size(), value.data());
  return value;
}

}  // namespace zeq::toolchain
