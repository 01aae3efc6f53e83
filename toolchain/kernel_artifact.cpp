// The layout of a cache entry's products.
#include "toolchain/kernel_artifact.hpp"

namespace zeq::toolchain {

KernelArtifact artifact_in(const std::filesystem::path& directory) {
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

}  // namespace zeq::toolchain
