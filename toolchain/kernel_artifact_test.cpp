// Kernel artifacts: inspecting an entry reads the object file, and only that file.
#include "toolchain/kernel_artifact.hpp"

#include <gtest/gtest.h>

#include "testing/fake_sdk.hpp"
#include "testing/files.hpp"
#include "testing/printers.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/yaml_object.hpp"
#include "toolchain/inspect.hpp"

namespace zeq::toolchain {
namespace {

using linker::ElfError;
using test::object_yaml;
using test::ScratchDir;
using test::write_file;
using test::yaml_object;

// What a build checks of an entry: its object, read and inspected.
linker::ElfResult<void> inspect(const KernelArtifact& artifact) {
  // Only the object path is used; a failure is either Io from reading the file or the error
  // inspection gave. The object itself is dropped on return.
  auto object = read_kernel_object(artifact.object);
  if (!object) return std::unexpected(object.error());
  return {};
}

TEST(KernelArtifact, ReadsOnlyItsObject) {
  ScratchDir dir;
  // The other two paths are never created, so opening either would turn the first expectation into
  // a failure.
  const KernelArtifact artifact{dir / "missing.gp", dir / "kernel.o", dir / "missing.json"};
  write_file(artifact.object, yaml_object(object_yaml()));
  EXPECT_TRUE(inspect(artifact).has_value()) << inspect(artifact).error();
  // Overwrites the same path, so the next call must read the file again to see EM_ARM, which is 40
  // or 0x28.
  write_file(artifact.object, yaml_object(object_yaml("ELFCLASS32", "ELFDATA2LSB", "EM_ARM")));
  EXPECT_EQ(inspect(artifact).error(), linker::link_error("ELF machine 0x28 is not Orvanne"));
}

TEST(KernelArtifact, WithoutObjectIsIo) {
  ScratchDir dir;
  const KernelArtifact artifact{dir / "kernel.gp", dir / "kernel.o", dir / "kernel.json"};
  // Nothing was written to the directory, so the read fails before inspection starts. The message
  // is the bare system text, without the path.
  const ElfError error = inspect(artifact).error();
  EXPECT_EQ(error, linker::io_error("No such file or directory"));
  EXPECT_EQ(error.display(), "I/O error: No such file or directory");
  EXPECT_EQ(error.causes(), std::vector<std::string>{"No such file or directory"});
}

}  // namespace
}  // namespace zeq::toolchain
