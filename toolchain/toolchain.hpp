// The kernel toolchain: runs the SDK compiler and object-dump tool through the
// content-addressed kernel cache, and checks kernel objects before use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Paths of one compilation's three products inside a cache entry.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;

  // Reads the object file and inspects it.
  ElfResult<void> inspect() const;
};

struct Toolchain {
  std::filesystem::path kvsc;
  std::filesystem::path kvs_objdump;
  std::string target;

  static Toolchain from_sdk(const std::filesystem::path& sdk);

  ElfResult<KernelArtifact> compile(const std::filesystem::path& source,
                                    const std::filesystem::path& output_dir,
                                    const std::string& name,
                                    const std::vector<std::string>& flags) const;

  ElfResult<KernelArtifact> cached_artifact(const std::filesystem::path& source,
                                            const std::vector<std::string>& flags) const;
};

// Checks that bytes are a parseable little-endian ELF32 object for machine 0xF8.
ElfResult<void> inspect_object(std::span<const std::uint8_t> bytes);

// The cache root from ZEQ_KERNEL_CACHE, XDG_CACHE_HOME, HOME or the temporary directory.
std::filesystem::path kernel_cache_root();

}  // namespace zeq::toolchain
