// A running SHA-256 digest for cache keys.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

using Sha256Value = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far. The digest itself cannot fail; the
  // result type stays that of the cache's other steps. Only one call per
  // digest: a second one is an Io error.
  ElfResult<Sha256Value> finish();

 private:
  sha256_ctx context_;
  bool finished_ = false;
};

}  // namespace zeq::toolchain
