// The kernel cache: where its root is, the key that names an entry, the
// entry's layout on disk, the record that makes an entry trusted, the hit
// test, the lock that serialises fills, and the staging directory a fill
// makes its products in before it publishes them.
//
// Layout, under kernel_cache_root():
//   <key>/kernel.gp     the compiler's output
//   <key>/kernel.o      the ELF32 object extracted from it
//   <key>/kernel.json   the metadata dump
//   <key>.record        sizes and digests of the three, written last
//   <key>.lock          the entry's lock file, taken only to fill the entry
//   .<key>.XXXXXX       a fill in progress (Staging)
// <key> is 64 lower-case hex digits (cache_key). Published products are never
// written again, only replaced whole by a later fill, so the hit test needs no
// lock and a read-only cache serves its hits.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"
#include "support/unique_fd.hpp"
#include "toolchain/inspect.hpp"
#include "toolchain/toolchain.hpp"

namespace zeq::toolchain {

using linker::ElfResult;

// ---- The root

// Where the root came from: a place the user chose (ZEQ_KERNEL_CACHE,
// XDG_CACHE_HOME, HOME), or the system temporary directory, which every user
// of the machine can write and which is therefore checked before use.
enum class CacheRootKind { Chosen, SharedTemporary };

struct CacheRoot {
  std::filesystem::path path;
  CacheRootKind kind = CacheRootKind::Chosen;
};

// The cache root from ZEQ_KERNEL_CACHE, XDG_CACHE_HOME, HOME or the temporary directory.
CacheRoot kernel_cache_location();
std::filesystem::path kernel_cache_root();

// Before anything in the root is read: a shared temporary root that exists
// must be a real directory of this user that nobody else can write (another
// user could have made it first and planted objects under genuine keys); a
// missing one holds nothing to trust, and a root the user chose is used as it
// is. Io naming the root otherwise: "kernel cache root {path} is a symbolic
// link", "... is not a directory", "... belongs to another user", "... is
// writable by other users".
ElfResult<void> check_cache_root(const CacheRoot& root);

// Before a fill: creates the root with its missing parents; the shared
// temporary root itself is created with mode 0700 and then checked as above.
ElfResult<void> make_cache_root(const CacheRoot& root);

// ---- The key

using Sha256Value = std::array<std::uint8_t, 32>;

// A running SHA-256 digest.
class Sha256 {
 public:
  Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far. The digest itself cannot fail; the
  // result type stays that of the cache's other steps. Only one call per
  // digest: a second one is an Io error.
  ElfResult<Sha256Value> finish();

 private:
  sha256_ctx context_;
  bool finished_ = false;
};

// The key of the entry for these source bytes compiled by `tools` with these
// flags: 64 lower-case hex digits. Examines the two programs; creates
// nothing. Io when one of them cannot be examined.
ElfResult<std::string> cache_key(const Toolchain& tools, std::span<const std::uint8_t> source,
                                 const std::vector<std::string>& flags);

// Feeds the program's identity: its canonical path bytes, then its size, the
// whole seconds and the nanoseconds of its modification time as little-endian
// u64, u64 and u32 (both time fields 0 before the epoch). The contents are not
// read. Io when the path cannot be resolved or examined.
ElfResult<void> hash_tool_identity(Sha256& digest, const std::filesystem::path& program);

// True when no flag chooses an optimisation level, so "-O2" is added to the
// compiler's arguments and fed to the cache key.
bool adds_default_optimisation(const std::vector<std::string>& flags);

// ---- An entry

// The three products as an entry directory lays them out: kernel.gp, kernel.o
// and kernel.json inside `directory`.
KernelArtifact artifact_in(const std::filesystem::path& directory);

// <root>/<key>.record and <root>/<key>.lock for the entry <root>/<key>: beside
// the entry directory, so that it holds only its products.
std::filesystem::path entry_record_path(const KernelArtifact& entry);
std::filesystem::path entry_lock_path(const KernelArtifact& entry);

// ---- The record

struct ProductDigest {
  std::uint64_t size = 0;
  Sha256Value sha256{};

  friend bool operator==(const ProductDigest&, const ProductDigest&) = default;
};

// What a fill writes last, once the three products are complete and the
// object passed inspection (its text: format_record). The hit test trusts an
// entry only when every product matches it, so a product that was damaged,
// truncated, padded or half-written after the fact is a miss and the entry
// is filled again; so is an entry without a record.
struct EntryRecord {
  ProductDigest gp;
  ProductDigest object;
  ProductDigest metadata;

  friend bool operator==(const EntryRecord&, const EntryRecord&) = default;
};

std::string format_record(const EntryRecord& record);
// nullopt for any text that format_record would not have written.
std::optional<EntryRecord> parse_record(std::string_view text);

// The record of freshly made products, given the bytes read from their
// object (inspected already); Io when another product cannot be read.
ElfResult<EntryRecord> describe_products(const KernelArtifact& products, std::span<const std::uint8_t> object);

// The hit test: the entry has a record, each product is a regular file of the
// recorded size (checked before anything is read, so a huge file costs
// nothing) and digest, and the object passes inspection. Reads only. On a
// hit, the object as it was read and inspected.
std::optional<KernelObject> matching_object(const KernelArtifact& entry);

// ---- The lock

// An exclusive advisory lock on one entry, which serialises its fills between
// processes, so that one build compiles while the others wait and then reuse
// its entry. Released when destroyed, or by the kernel when the holding
// process dies. Hits never take it.
struct EntryLock {
  UniqueFd file;
};

// Creates the cache root if needed, then the lock file (never through a
// symbolic link), and waits for the lock. A lock still held after half a
// second logs the Warn event "waiting for another build's lock on the kernel
// cache entry" with the field `lock` (the lock file's path) once; the wait
// itself has no end.
ElfResult<EntryLock> lock_entry(const KernelArtifact& entry);

// ---- Filling an entry

// Where a fill makes its products before they are published: a private
// directory of its own in the cache root, so an SDK program left running by
// a build that was killed can only ever write into that build's abandoned
// directory, never into a live entry.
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
// then its record beside it: a reader sees each product either whole or not
// at all, and the record only after all three. Any record already there is
// removed first, so no reader ever pairs it with the new products. Io on
// failure.
ElfResult<void> publish(const Staging& staging, const KernelArtifact& entry, const EntryRecord& record);

}  // namespace zeq::toolchain
