// Only the object is read: the container and the metadata are the SDK's
// business, and the hit test merely requires them to exist.
#include "toolchain/kernel_artifact.hpp"

#include "support/expected.hpp"
#include "toolchain/inspect.hpp"

namespace zeq::toolchain {

KernelArtifact artifact_in(const std::filesystem::path& directory) {
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

ElfResult<void> KernelArtifact::inspect() const {
  ZEQ_TRY(read_kernel_object(object));
  return {};
}

}  // namespace zeq::toolchain
