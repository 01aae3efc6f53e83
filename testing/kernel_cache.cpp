// The kernel cache entry of a source, found as Toolchain::compile finds it.
#include "testing/kernel_cache.hpp"

#include "support/expected.hpp"
#include "toolchain/source.hpp"

namespace zeq::test {

// Goes through the source's bytes to the key and on to the entry; an error at either step is
// returned at once.
linker::ElfResult<toolchain::CacheEntry> cached_entry(const toolchain::Toolchain& tools,
                                                      const std::filesystem::path& source,
                                                      const std::vector<std::string>& flags) {
  ZEQ_TRY_ASSIGN(const toolchain::SourceSnapshot snapshot, toolchain::read_source(source));
  // The key comes from the bytes already read, so a later change to the file does not affect it.
  ZEQ_TRY_ASSIGN(std::string key, toolchain::cache_key(tools, snapshot.bytes, flags));
  return toolchain::CacheEntry{toolchain::kernel_cache_root(), std::move(key)};
}

linker::ElfResult<toolchain::KernelArtifact> cached_artifact(const toolchain::Toolchain& tools,
                                                             const std::filesystem::path& source,
                                                             const std::vector<std::string>& flags) {
  ZEQ_TRY_ASSIGN(const toolchain::CacheEntry entry, cached_entry(tools, source, flags));
  return toolchain::entry_products(entry);
}

toolchain::CacheEntry entry_of(const toolchain::KernelArtifact& products) {
  const std::filesystem::path directory = products.gp.parent_path();
  // Undoes the <root>/<key>/kernel.* layout from the gp path alone: /c/ab12/kernel.gp has the
  // parent /c/ab12, which splits into the root /c and the key ab12.
  return toolchain::CacheEntry{directory.parent_path(), directory.filename().string()};
}

}  // namespace zeq::test
