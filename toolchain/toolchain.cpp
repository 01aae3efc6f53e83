// Kernel compilation through the cache: reuse a complete, valid entry, or run
// the three SDK steps into it and check the object they produce.
#include "toolchain/toolchain.hpp"

#include <string_view>

#include "device/zeq21.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"
#include "toolchain/cache.hpp"
#include "toolchain/directory.hpp"
#include "toolchain/entry_lock.hpp"
#include "toolchain/process.hpp"

namespace zeq::toolchain {
namespace {

constexpr std::string_view EVENT_TARGET = "zeq_elf";

// The entry directory's file names.
constexpr std::string_view GP_FILE = "kernel.gp";
constexpr std::string_view OBJECT_FILE = "kernel.o";
constexpr std::string_view METADATA_FILE = "kernel.json";

bool is_file(const std::filesystem::path& path) {
  std::error_code code;
  return std::filesystem::is_regular_file(path, code);
}

// kernel.json is only required to exist: an entry whose metadata run failed
// after the object was extracted still serves, since nothing reads it.
bool is_cache_hit(const KernelArtifact& artifact) {
  return is_file(artifact.object) && is_file(artifact.metadata) && is_file(artifact.gp) &&
         artifact.inspect().has_value();
}

ElfResult<void> run_to_file(const Command& command, const std::filesystem::path& output, std::string_view name) {
  ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(output));
  Command redirected = command;
  redirected.stdout_fd = file.get();
  return run(redirected, name);
}

}  // namespace

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  const std::filesystem::path bin = sdk / "bin";
  return Toolchain{bin / "kvsc", bin / "kvs-objdump", std::string(zeq21::TARGET_NAME)};
}

ElfResult<KernelArtifact> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                     const std::vector<std::string>& flags) const {
  ZEQ_TRY_ASSIGN(const std::string key, cache_key(*this, source, flags));
  const std::filesystem::path entry = kernel_cache_root() / key;
  return KernelArtifact{entry / GP_FILE, entry / OBJECT_FILE, entry / METADATA_FILE};
}

// Cache layout, under kernel_cache_root():
//   <key>/kernel.gp     the compiler's output
//   <key>/kernel.o      the ELF32 object extracted from it
//   <key>/kernel.json   the metadata dump
//   <key>.lock          the entry's lock file, beside the entry, never inside it
// <key> is 64 lower-case hex digits (cache_key). Products are overwritten in
// place; the lock, held from the hit test to the end of the fill, keeps other
// builds from seeing them half-written. A build that died mid-fill leaves an
// incomplete entry, which the next hit test rejects.
ElfResult<KernelArtifact> Toolchain::compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_dir, const std::string& name,
                                             const std::vector<std::string>& flags) const {
  ZEQ_TRY_ASSIGN(const KernelArtifact artifact, cached_artifact(source, flags));
  ZEQ_TRY_ASSIGN(const EntryLock lock, lock_entry(artifact));

  if (is_cache_hit(artifact)) {
    log_event(Level::Debug, EVENT_TARGET, "using cached kernel artifact",
              {{"source", source.string()}, {"name", name}});
    return artifact;
  }
  log_event(Level::Info, EVENT_TARGET, "compiling kernel",
            {{"source", source.string()}, {"name", name}, {"target", target}});

  ZEQ_TRY(make_directories(output_dir));
  ZEQ_TRY(make_directories(artifact.gp.parent_path()));

  Command compiler{kvsc, {"--target", target}};
  if (adds_default_optimisation(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source.string());
  compiler.arguments.emplace_back("-o");
  compiler.arguments.push_back(artifact.gp.string());
  ZEQ_TRY(run(compiler, "kvsc"));

  const Command extract{kvs_objdump, {"extract", target, artifact.gp.string()}};
  ZEQ_TRY(run_to_file(extract, artifact.object, "kvs-objdump extract"));
  const Command metadata{kvs_objdump, {"metadata", target, artifact.gp.string()}};
  ZEQ_TRY(run_to_file(metadata, artifact.metadata, "kvs-objdump metadata"));

  ZEQ_TRY(artifact.inspect());
  log_event(Level::Info, EVENT_TARGET, "kernel artifact created",
            {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return artifact;
}

}  // namespace zeq::toolchain
