// Where a fill makes its products before they are published. Each fill gets a
// private directory of its own in the cache root, so an SDK program left
// running by a build that was killed can only ever write into that build's
// abandoned directory, never into a live entry. Publishing renames the
// products into the entry and then the record beside it: a reader sees each
// product either whole or not at all, and the record only after all three.
#pragma once

#include <filesystem>
#include <string_view>

#include "linker/elf_error.hpp"
#include "toolchain/entry_record.hpp"
#include "toolchain/kernel_artifact.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

class Staging {
 public:
  // Creates "<root>/.<key>.XXXXXX" (mode 0700). Call it with the entry's lock
  // held: any other staging directory of the same key then belongs to a build
  // that died, and is removed first.
  static ElfResult<Staging> create(const std::filesystem::path& root, std::string_view key);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Removes the directory and whatever is left in it.
  ~Staging();

  const std::filesystem::path& path() const { return path_; }
  // The products' paths inside the staging directory.
  KernelArtifact products() const { return artifact_in(path_); }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Puts the staged products in place in `entry` (creating its directory) and
// then its record beside it. Any record already there is removed first, so
// no reader ever pairs it with the new products. Io on failure.
ElfResult<void> publish(const Staging& staging, const KernelArtifact& entry, const EntryRecord& record);

}  // namespace zeq::toolchain
