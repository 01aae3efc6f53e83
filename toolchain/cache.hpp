// The kernel cache: where its root is, the key that names an entry, the
// entry's layout on disk, the record that makes an entry trusted, the hit
// test, the lock that serialises fills, and the staging directory a fill
// makes its products in before it publishes them.
//
// Layout, under kernel_cache_root():
//   <key>/kernel.gp     the compiler's output
//   <key>/kernel.o      the ELF32 object extracted from it
//   <key>/kernel.json   the metadata dump
//   <key>.record        the key, the source, the time and the sizes and
//                       digests of the three, written last; its modification
//                       time is the entry's last use (mark_used)
//   <key>.lock          the entry's lock file, taken to fill or remove it
//   .<key>.XXXXXX       a fill in progress (Staging)
// <key> is 64 lower-case hex digits (cache_key). Published products are never
// written again, only replaced whole by a later fill, so the hit test needs no
// lock and a read-only cache serves its hits. Everything a tool that looks
// after the cache needs is here too: listing a root, checking an entry,
// locking and removing it.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "linker/elf_error.hpp"
#include "support/interruption.hpp"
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

// One entry of a cache: its root and its key. Its files:
//   <root>/<key>/        the entry directory, holding only the three products
//   <root>/<key>.record  its record (format_record), written last by a fill
//   <root>/<key>.lock    its lock file (EntryLock)
struct CacheEntry {
  std::filesystem::path root;
  std::string key;
};

std::filesystem::path entry_directory(const CacheEntry& entry);
std::filesystem::path entry_record_path(const CacheEntry& entry);
std::filesystem::path entry_lock_path(const CacheEntry& entry);
// kernel.gp, kernel.o and kernel.json in the entry directory.
KernelArtifact entry_products(const CacheEntry& entry);

// The three products as a directory lays them out: kernel.gp, kernel.o and
// kernel.json inside `directory`.
KernelArtifact artifact_in(const std::filesystem::path& directory);

// True for a key as cache_key writes it: 64 lower-case hex digits.
bool is_cache_key(std::string_view text);

// ---- The record

struct ProductDigest {
  std::uint64_t size = 0;
  Sha256Value sha256{};

  friend bool operator==(const ProductDigest&, const ProductDigest&) = default;
};

// What a fill writes last, once the three products are complete and the
// object passed inspection. The hit test trusts an entry only when its record
// names the entry's key and every product matches it, so a product that was
// damaged, truncated, padded or half-written after the fact, or an entry
// moved under another key, is a miss and the entry is filled again; so is an
// entry without a record, or with a record of an older version.
struct EntryRecord {
  std::string key;
  // The path of the source the entry was made from, made absolute, as
  // printable() escapes it (so it never holds a line break).
  std::string source;
  // When it was made: seconds since the epoch.
  std::uint64_t made = 0;
  ProductDigest gp;
  ProductDigest object;
  ProductDigest metadata;

  friend bool operator==(const EntryRecord&, const EntryRecord&) = default;
};

// The record's text and its strict reading, used by tests (the cache reads
// records with read_record): parse_record gives nullopt for any text that
// format_record would not have written.
std::string format_record(const EntryRecord& record);
std::optional<EntryRecord> parse_record(std::string_view text);

// The record of freshly made products for `entry`, made from `source` now,
// given the bytes read from their object (inspected already). The other two
// products are hashed as they are read, each under its bound; Io when one
// cannot be read or holds more than its bound.
ElfResult<EntryRecord> describe_products(const CacheEntry& entry, const std::filesystem::path& source,
                                         const KernelArtifact& products, std::span<const std::uint8_t> object);

// ---- Checking an entry

// What is wrong with an entry, as a value: what the hit test and a check of
// the cache find, and one line that says it ("kernel.o is 10 bytes, its
// record says 1360").
enum class EntryFault {
  NoRecord,        // no record: an entry a fill never finished, or an old one
  BadRecord,       // the record is not a regular file, too large, or not what a fill writes
  OtherKey,        // the record was made for another key
  MissingProduct,  // a product is not there
  NotAFile,        // a product, or the entry directory, is something else
  WrongSize,       // a product's size is not the record's, or past its bound
  WrongContents,   // a product's digest is not the record's
  Unreadable,      // a product cannot be read
  BadObject,       // the object fails inspection
};

struct EntryProblem {
  EntryFault fault = EntryFault::NoRecord;
  std::string message;
};

template <typename T>
using EntryResult = std::expected<T, EntryProblem>;

// The entry's record, read under its bound, when it is one a fill wrote for
// this entry's key. Reads only.
EntryResult<EntryRecord> read_record(const CacheEntry& entry);

// The hit test: the entry's record (read_record), each product a regular file
// of the recorded size (checked before anything is read, so a huge or sparse
// file costs nothing) and digest, and the object passes inspection. The
// object is read whole and comes back as it was read and inspected; the
// other two are hashed as they are read. Reads only, takes no lock.
EntryResult<KernelObject> check_entry(const CacheEntry& entry);

// ---- The lock

// An exclusive advisory lock on one entry, which serialises its fills between
// processes, so that one build compiles while the others wait and then reuse
// its entry; the removal of an entry takes it too. Released when destroyed,
// or by the kernel when the holding process dies. Hits never take it.
struct EntryLock {
  UniqueFd file;
};

// Creates the root if needed, then the lock file (never through a symbolic
// link), and waits for the lock. A lock still held after half a second logs
// the Warn event "waiting for another build's lock on the kernel cache entry"
// with the field `lock` (the lock file's path) once; the wait itself has no
// end.
ElfResult<EntryLock> lock_entry(const CacheEntry& entry);

// The same without waiting: nullopt while another process holds the lock.
// The root must exist.
ElfResult<std::optional<EntryLock>> try_lock_entry(const CacheEntry& entry);

// ---- Filling an entry

// Where a fill makes its products before they are published: a private
// directory "<root>/.<key>.XXXXXX" of its own, so an SDK program left running
// by a build that was killed can only ever write into that build's abandoned
// directory, never into a live entry. It belongs to the holder of its key's
// lock; staging directories are made and removed here only.
class Staging {
 public:
  // Creates the staging directory (mode 0700) of an entry whose lock the
  // caller holds, after removing the staging directories that no running
  // build owns (remove_abandoned_staging).
  static ElfResult<Staging> create(const CacheEntry& entry, const EntryLock& held);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Removes the directory and whatever is left in it.
  ~Staging();

  const std::filesystem::path& path() const { return path_; }
  // The products' paths inside the staging directory.
  KernelArtifact products() const { return artifact_in(path_); }

  // Makes the directory `name` inside the staging directory for the one file
  // `file`, which the caller then writes: an interrupted build removes both,
  // as it removes the staging directory itself.
  ElfResult<std::filesystem::path> make_directory(const std::string& name, const std::filesystem::path& file);

 private:
  Staging(std::filesystem::path path, InterruptCleanup cleanup);
  std::filesystem::path path_;
  // What an interrupted build removes (support/interruption.hpp): the staging
  // directory with the files a fill makes in it, and its own directories.
  std::vector<InterruptCleanup> cleanups_;
};

// Puts the staged products in place in the entry and then its record beside
// it: a reader sees each product either whole or not at all, and the record
// only after all three. Whatever stands in the way is removed first: the old
// record (so no reader pairs it with the new products), and a directory in
// the place of the record or of a product, or anything but a directory in
// the place of the entry directory. Call it with the entry's lock held. Io
// on failure.
ElfResult<void> publish(const Staging& staging, const CacheEntry& entry, const EntryRecord& record);

// ---- The cache as a whole

// A staging directory and the key whose lock owns it.
struct StagingDirectory {
  std::filesystem::path path;
  std::string key;
};

// What lies in a root, by name: the keys that have an entry directory, a
// record or a lock file (sorted), and the staging directories. Names of any
// other form are not the cache's and are left out.
struct CacheContents {
  std::vector<std::string> keys;
  std::vector<StagingDirectory> staging;
};

// Lists the root; a missing root is an empty cache. Io when it cannot be read.
ElfResult<CacheContents> list_cache(const std::filesystem::path& root);

// Removes the staging directories under `root` that no running build owns:
// those of `held` (an entry whose lock the caller holds), and those of any
// other key whose lock is free, tried without waiting and held while its
// directories go. Best effort: what cannot be removed stays. Returns how many
// were removed.
std::size_t remove_abandoned_staging(const std::filesystem::path& root, const CacheEntry* held);

// Removes a whole entry, under its lock, which it takes over: the record
// first (so that a build sees a miss, never half an entry), then the entry
// directory, then the lock file, and then releases the lock. Io on failure.
ElfResult<void> remove_entry(const CacheEntry& entry, EntryLock lock);

// ---- Use

// An entry's last use is its record's modification time: a fill writes the
// record, and each hit sets its time to now, as a compiler cache updates its
// files on a hit, so that a tool can remove the least recently used entries
// first. Marking is best effort and never fails a build: on a cache that
// cannot be written (a read-only mount) the mark is skipped. One system call.
void mark_used(const CacheEntry& entry);

// What an entry holds, for a tool that looks after the cache: the bytes of
// its files (the record and everything in the entry directory, not following
// symbolic links) and its last use in seconds since the epoch (the record's
// time, or the entry directory's when there is no record).
struct EntryUsage {
  std::uint64_t bytes = 0;
  std::int64_t last_used = 0;
};

// nullopt when the key has neither an entry directory nor a record (only a
// lock file: a fill that has not published yet, or a lock left behind). Io
// when the entry cannot be examined.
ElfResult<std::optional<EntryUsage>> entry_usage(const CacheEntry& entry);

}  // namespace zeq::toolchain
