// SHA-256 through the libcrypto EVP interface. A failure is remembered and
// reported once, by finish, so callers feed without checking every step.
#include "toolchain/digest.hpp"

#include <openssl/evp.h>

namespace zeq::toolchain {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  failed_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1;
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ElfResult<Sha256Value> Sha256::finish() {
  Sha256Value value{};
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(context_, value.data(), &length) != 1 || length != value.size()) {
    failed_ = true;
    return std::unexpected(linker::io_error("sha-256 digest failed"));
  }
  failed_ = true;  // the context is spent
  return value;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace zeq::toolchain
