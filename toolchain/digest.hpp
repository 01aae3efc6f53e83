// A running SHA-256 digest for cache keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "linker/elf_error.hpp"

struct evp_md_ctx_st;

namespace zeq::toolchain {

using linker::ElfResult;

using Sha256Value = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; Io when the digest library failed
  // at any step (it only fails when it cannot allocate).
  ElfResult<Sha256Value> finish();

 private:
  evp_md_ctx_st* context_ = nullptr;
  bool failed_ = false;
};

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace zeq::toolchain
