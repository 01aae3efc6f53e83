// Kernel compilation through the cache: reuse an entry whose products match
// its record, or run the three SDK steps into a staging directory, check what
// they produce and publish it.
#include "toolchain/toolchain.hpp"

#include <sys/stat.h>

#include <string_view>

#include "device/zeq21.hpp"
#include "support/event.hpp"
#include "support/expected.hpp"
#include "support/output_file.hpp"
#include "toolchain/cache.hpp"
#include "toolchain/file.hpp"
#include "toolchain/process.hpp"
#include "toolchain/source.hpp"

namespace zeq::toolchain {
namespace {

constexpr std::string_view EVENT_TARGET = "zeq_elf";

ElfResult<void> run_to_file(const Command& command, const std::filesystem::path& output, std::string_view name) {
  ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(output));
  Command redirected = command;
  redirected.stdout_fd = file.get();
  return run(redirected, name);
}

// The output directory of a compile only has to exist: nothing is ever
// written into it. When something is already there under its name, a file or
// a link, another user's in a shared temporary directory, say, it is left
// alone and the compile goes on, so that nobody can stop others' builds by
// taking the name.
ElfResult<void> make_output_directory(const std::filesystem::path& path) {
  struct stat status {};
  if (!path.empty() && ::lstat(path.c_str(), &status) == 0) return {};
  return make_directories(path);
}

// A hit marks its entry used (cache.hpp), so that the least recently used
// entries can be told apart; a read-only cache keeps its old marks.
CompiledKernel reuse(const CacheEntry& entry, KernelObject object, const std::filesystem::path& source,
                     const std::string& name) {
  mark_used(entry);
  log_event(Level::Debug, EVENT_TARGET, "using cached kernel artifact", {{"source", source.string()}, {"name", name}});
  return CompiledKernel{entry_products(entry), std::move(object)};
}

// The path the compiler reads: the source itself when it is a regular file
// (checked after the compile), otherwise a copy of the one read that the key
// was computed from, in a directory of its own inside the staging directory
// and under the source's own file name, so that messages still name it.
ElfResult<std::filesystem::path> compiler_source(const std::filesystem::path& source, const SourceSnapshot& snapshot,
                                                 Staging& staging) {
  if (snapshot.kind == SourceKind::Regular) return source;
  std::filesystem::path name = source.filename();
  if (name.empty() || name == "." || name == "..") name = "source";
  ZEQ_TRY_ASSIGN(const std::filesystem::path copy, staging.make_directory("source", name));
  ZEQ_TRY_ASSIGN(const UniqueFd file, create_file(copy));
  if (auto written = write_all(file.get(), snapshot.bytes); !written)
    return std::unexpected(file_error("write", copy, written.error()));
  return copy;
}

// A path as an SDK program's operand: one that begins with "-" would be taken
// for an option ("-o" as the source makes the compiler write over it), so it
// is given as "./" followed by the path, which names the same file.
std::string operand(const std::filesystem::path& path) {
  const std::string text = path.string();
  return text.starts_with('-') ? "./" + text : text;
}

}  // namespace

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  const std::filesystem::path bin = sdk / "bin";
  return Toolchain{bin / "kvsc", bin / "kvs-objdump", std::string(zeq21::TARGET_NAME)};
}

// A miss takes the entry's lock, tests again (another build may have filled
// the entry meanwhile), fills a private staging directory and publishes it
// (cache.hpp describes the cache's layout).
ElfResult<CompiledKernel> Toolchain::compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_dir, const std::string& name,
                                             const std::vector<std::string>& flags) const {
  ZEQ_TRY_ASSIGN(const SourceSnapshot snapshot, read_source(source));
  ZEQ_TRY_ASSIGN(const std::string key, cache_key(*this, snapshot.bytes, flags));
  const CacheRoot root = kernel_cache_location();
  const CacheEntry entry{root.path, key};
  const KernelArtifact artifact = entry_products(entry);

  ZEQ_TRY(check_cache_root(root));
  if (auto object = check_entry(entry)) return reuse(entry, std::move(*object), source, name);
  ZEQ_TRY(make_cache_root(root));
  ZEQ_TRY_ASSIGN(const EntryLock lock, lock_entry(entry));
  if (auto object = check_entry(entry)) return reuse(entry, std::move(*object), source, name);

  log_event(Level::Info, EVENT_TARGET, "compiling kernel",
            {{"source", source.string()}, {"name", name}, {"target", target}});
  ZEQ_TRY(make_output_directory(output_dir));
  ZEQ_TRY_ASSIGN(Staging staging, Staging::create(entry, lock));
  const KernelArtifact staged = staging.products();
  ZEQ_TRY_ASSIGN(const std::filesystem::path compiled, compiler_source(source, snapshot, staging));

  Command compiler{kvsc, {"--target", target}};
  if (adds_default_optimisation(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(operand(compiled));
  compiler.arguments.emplace_back("-o");
  compiler.arguments.push_back(operand(staged.gp));
  ZEQ_TRY(run(compiler, "kvsc"));
  ZEQ_TRY(check_source_unchanged(source, snapshot));

  const Command extract{kvs_objdump, {"extract", target, operand(staged.gp)}};
  ZEQ_TRY(run_to_file(extract, staged.object, "kvs-objdump extract"));
  const Command metadata{kvs_objdump, {"metadata", target, operand(staged.gp)}};
  ZEQ_TRY(run_to_file(metadata, staged.metadata, "kvs-objdump metadata"));

  ZEQ_TRY_ASSIGN(KernelObject object, read_kernel_object(staged.object));
  if (snapshot.age == SourceAge::TooNew) {
    // A change during the compile could have gone unseen: this build uses the
    // object, and the staging directory goes with the products.
    log_event(Level::Info, EVENT_TARGET, "kernel source too new to cache",
              {{"source", source.string()}, {"name", name}});
    return CompiledKernel{artifact, std::move(object), KernelStorage::NotCached};
  }
  ZEQ_TRY_ASSIGN(const EntryRecord record, describe_products(entry, source, staged, object.bytes));
  ZEQ_TRY(publish(staging, entry, record));
  log_event(Level::Info, EVENT_TARGET, "kernel artifact created",
            {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return CompiledKernel{artifact, std::move(object)};
}

}  // namespace zeq::toolchain
