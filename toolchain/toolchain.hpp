// The kernel toolchain as the driver uses it: the SDK's two programs, and
// compile, which turns a kernel source into its products through the kernel
// cache (cache.hpp) and checks the object before use (inspect.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "linker/elf_error.hpp"
#include "toolchain/inspect.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// Paths of one compilation's three products inside a cache entry.
struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;
};

// Whether a compile's products stay in the cache: a source too new to cache
// is compiled and used, but its products go with the staging directory.
enum class KernelStorage { Cached, NotCached };

// What a compile hands back: the cache entry, and its object as it was read
// and inspected, so that a build reads and parses the object once. With
// NotCached, `artifact` names an entry that does not exist.
struct CompiledKernel {
  KernelArtifact artifact;
  KernelObject object;
  KernelStorage storage = KernelStorage::Cached;
};

struct Toolchain {
  std::filesystem::path kvsc;
  std::filesystem::path kvs_objdump;
  std::string target;

  // bin/kvsc and bin/kvs-objdump under the SDK root, target zeq21::TARGET_NAME.
  // Checks nothing.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Returns the cache entry for this source and these flags once its three
  // products match its record and its object passes inspection, running the
  // compiler, "kvs-objdump extract" and "kvs-objdump metadata" into a
  // staging directory and publishing the result when they do not. The
  // source is read once: the key and the compile see the same bytes, and a
  // regular source that changes during the compile fails the call and leaves
  // no entry. A hit writes nothing; fills of one entry take turns under its
  // lock. A regular source stamped too recently for a later change to show
  // (SourceAge::TooNew) is compiled and handed back, but its products are
  // not kept: `artifact` then names an entry that this call did not fill.
  // `name` only labels the log events. A miss creates `output_dir` when
  // nothing holds its name. The object comes back with the entry: an
  // unreadable one is Io.
  ElfResult<CompiledKernel> compile(const std::filesystem::path& source, const std::filesystem::path& output_dir,
                                    const std::string& name, const std::vector<std::string>& flags) const;
};

}  // namespace zeq::toolchain
