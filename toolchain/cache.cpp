// Cache keys and the cache root. Computing a key reads the source once and
// looks at the two SDK programs' metadata; nothing is written.
#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "toolchain/os_error.hpp"
#include "toolchain/toolchain.hpp"
#include "toolchain/unique_fd.hpp"

namespace zeq::toolchain {
namespace {

using linker::io_error;

// Bumped whenever the key's byte sequence changes, so old entries stop matching.
constexpr std::string_view KEY_PREFIX{"zeq-stack-kernel-cache-v1\0", 26};
constexpr std::string_view TERMINATOR{"\0", 1};
constexpr std::string_view DEFAULT_OPTIMISATION{"-O2\0", 4};


template <typename Unsigned>
void update_le(Sha256& digest, Unsigned value) {
  std::uint8_t bytes[sizeof(Unsigned)];
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(bytes);
}

// Streams the whole file into the digest without holding it in memory.
ElfResult<void> hash_file(Sha256& digest, const std::filesystem::path& path) {
  UniqueFd fd;
  for (;;) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    digest.update(std::span(buffer, static_cast<std::size_t>(n)));
  }
}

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
  digest.update(canonical.native());
  update_le<std::uint64_t>(digest, static_cast<std::uint64_t>(status.st_size));
  update_le<std::uint64_t>(digest, seconds);
  update_le<std::uint32_t>(digest, nanoseconds);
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
ElfResult<KernelArtifact> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                     const std::vector<std::string>& flags) const {
  Sha256 digest;
  digest.update(KEY_PREFIX);
  digest.update(target);
  digest.update(TERMINATOR);
  if (auto hashed = hash_file(digest, source); !hashed) return std::unexpected(hashed.error());
  digest.update(TERMINATOR);
  if (adds_default_optimisation(flags)) digest.update(DEFAULT_OPTIMISATION);
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(TERMINATOR);
  }
  if (auto hashed = hash_tool_identity(digest, kvsc); !hashed) return std::unexpected(hashed.error());
  if (auto hashed = hash_tool_identity(digest, kvs_objdump); !hashed) return std::unexpected(hashed.error());
  auto value = digest.finish();
  if (!value) return std::unexpected(value.error());

  const std::filesystem::path entry = kernel_cache_root() / to_hex(*value);
  return KernelArtifact{entry / GP_FILE, entry / OBJECT_FILE, entry / METADATA_FILE};
}

// Present-but-empty variables count as present: an empty ZEQ_KERNEL_CACHE puts
// entries in the working directory rather than falling through to the next rule.
std::filesystem::path kernel_cache_root() {
  if (const char* value = std::getenv("ZEQ_KERNEL_CACHE")) return std::filesystem::path(value);
  if (const char* value = std::getenv("XDG_CACHE_HOME"))
    return std::filesystem::path(value) / "zeq-stack/kernels";
  if (const char* value = std::getenv("HOME")) return std::filesystem::path(value) / ".cache/zeq-stack/kernels";
  const char* temporary = std::getenv("TMPDIR");
  return std::filesystem::path(temporary ? temporary : "/tmp") / "zeq-stack-kernels";
}

}  // namespace zeq::toolchain
