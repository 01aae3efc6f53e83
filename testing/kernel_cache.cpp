// The kernel cache entry of a source, found as Toolchain::compile finds it.
#include "testing/kernel_cache.hpp"

#include "support/expected.hpp"
#include "toolchain/cache.hpp"
#include "toolchain/source.hpp"

namespace zeq::test {

linker::ElfResult<toolchain::KernelArtifact> cached_artifact(const toolchain::Toolchain& tools,
                                                             const std::filesystem::path& source,
                                                             const std::vector<std::string>& flags) {
  ZEQ_TRY_ASSIGN(const toolchain::SourceSnapshot snapshot, toolchain::read_source(source));
  ZEQ_TRY_ASSIGN(const std::string key, toolchain::cache_key(tools, snapshot.bytes, flags));
  return toolchain::artifact_in(toolchain::kernel_cache_root() / key);
}

}  // namespace zeq::test
