// Cache keys and the cache root. Computing a key reads the source once and
// looks at the two SDK programs' metadata; nothing is written.
#include "toolchain/cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/bytes.hpp"
#include "support/expected.hpp"
#include "support/file.hpp"
#include "toolchain/os_error.hpp"

namespace zeq::toolchain {
namespace {

using linker::io_error;

// Bumped whenever the key's byte sequence changes, so old entries stop matching.
constexpr std::string_view KEY_PREFIX{"zeq-stack-kernel-cache-v1\0", 26};
constexpr std::string_view TERMINATOR{"\0", 1};
constexpr std::string_view DEFAULT_OPTIMISATION{"-O2\0", 4};

}  // namespace

ElfResult<void> hash_tool_identity(Sha256& digest, const std::filesystem::path& program) {
  std::error_code code;
  const std::filesystem::path canonical = std::filesystem::canonical(program, code);
  if (code) return std::unexpected(io_error(code));
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) return std::unexpected(os_error(errno));
  if (status.st_size < 0) return std::unexpected(os_error(EOVERFLOW));

  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (status.st_mtim.tv_sec >= 0) {
    seconds = static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  }
  std::vector<std::uint8_t> fields;
  append_le<std::uint64_t>(fields, static_cast<std::uint64_t>(status.st_size));
  append_le<std::uint64_t>(fields, seconds);
  append_le<std::uint32_t>(fields, nanoseconds);
  digest.update(canonical.native());
  digest.update(fields);
  return {};
}

bool adds_default_optimisation(const std::vector<std::string>& flags) {
  for (const auto& flag : flags)
    if (flag.starts_with("-O")) return false;
  return true;
}

// The key is SHA-256, as 64 lower-case hex digits, over exactly:
//   "zeq-stack-kernel-cache-v1" 0
//   target 0
//   source file contents 0
//   "-O2" 0                       only when adds_default_optimisation(flags)
//   flag 0                        for each flag, in order
//   identity of kvsc, then of kvs-objdump (hash_tool_identity)
// Zero terminators keep ["-g", "x"] and ["-gx"] apart; the source path, the SDK
// root as written and the kernel name are deliberately not part of it.
ElfResult<std::string> cache_key(const Toolchain& tools, std::span<const std::uint8_t> source,
                                 const std::vector<std::string>& flags) {
  Sha256 digest;
  digest.update(KEY_PREFIX);
  digest.update(tools.target);
  digest.update(TERMINATOR);
  digest.update(source);
  digest.update(TERMINATOR);
  if (adds_default_optimisation(flags)) digest.update(DEFAULT_OPTIMISATION);
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(TERMINATOR);
  }
  ZEQ_TRY(hash_tool_identity(digest, tools.kvsc));
  ZEQ_TRY(hash_tool_identity(digest, tools.kvs_objdump));
  ZEQ_TRY_ASSIGN(const Sha256Value value, digest.finish());
  return to_hex(value);
}

// Present-but-empty variables count as present: an empty ZEQ_KERNEL_CACHE puts
// entries in the working directory rather than falling through to the next rule.
CacheRoot kernel_cache_location() {
  if (const char* value = std::getenv("ZEQ_KERNEL_CACHE")) return {std::filesystem::path(value)};
  if (const char* value = std::getenv("XDG_CACHE_HOME")) return {std::filesystem::path(value) / "zeq-stack/kernels"};
  if (const char* value = std::getenv("HOME")) return {std::filesystem::path(value) / ".cache/zeq-stack/kernels"};
  return {temporary_directory() / "zeq-stack-kernels", CacheRootKind::SharedTemporary};
}

std::filesystem::path kernel_cache_root() { return kernel_cache_location().path; }

}  // namespace zeq::toolchain
