// What zeq-cache sees in a kernel cache: its entries with their sizes, last
// uses and records, the staging directories of fills, and the checks and
// removals that respect a build's lock. Everything about the cache's layout,
// record and lock is the toolchain's (toolchain/cache.hpp); this file only
// puts its pieces together for the commands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "toolchain/cache.hpp"

namespace zeq::cache {

// One entry: a key with an entry directory or a record (a key with only a
// lock file is a fill that has published nothing, or a lock left behind).
struct CachedEntry {
  std::string key;
  std::uint64_t bytes = 0;
  // Seconds since the epoch: the last hit, or the fill.
  std::int64_t last_used = 0;
  // The entry's record when it has one that this version reads.
  std::optional<toolchain::EntryRecord> record;
};

struct Inventory {
  std::filesystem::path root;
  // By key.
  std::vector<CachedEntry> entries;
  // Keys with only a lock file.
  std::vector<std::string> lock_only;
  std::vector<toolchain::StagingDirectory> staging;
};

// The cache under `root`: a missing root is an empty cache. The root is
// checked as a build checks it before anything in it is read (a shared
// temporary root must be the user's own). Reads only.
std::expected<Inventory, Error> take_inventory(const toolchain::CacheRoot& root);

// Adds `bytes` to `total`, saturating: no cache holds 2^64 bytes, and a sum
// past them is shown as the most there can be.
void add_bytes(std::uint64_t& total, std::uint64_t bytes);

// The bytes of all the entries.
std::uint64_t total_bytes(std::span<const CachedEntry> entries);

// The order in which entries are listed and trimmed: least recently used
// first, by key for the same last use.
bool used_before(const CachedEntry& a, const CachedEntry& b);

// What a check finds: a sound entry, a damaged one (what is wrong), or one
// that a build is filling right now, which is no damage.
enum class EntryState { Sound, Damaged, Filling };

struct EntryCheck {
  EntryState state = EntryState::Sound;
  std::string problem;  // for a damaged entry: "kernel.o is missing"
};

// Checks the entry against its record. A fault found without the lock is
// checked again under it, taken without waiting: a build that holds it is
// filling the entry, and what it has not finished is not damage. Where the
// lock cannot be taken at all (a read-only cache), the first finding stands.
EntryCheck check(const toolchain::CacheEntry& entry);

// True when a running build owns the staging directory: it holds its key's
// lock (or the lock cannot be tried, so ownership cannot be ruled out).
bool owned_by_a_build(const std::filesystem::path& root, const toolchain::StagingDirectory& staging);

enum class Removal { Removed, Filling };

// Removes the entry of `key` (its record, directory and lock file) under its
// lock, taken without waiting: an entry that a build is filling is left
// alone (Removal::Filling). A build that was reading the entry meanwhile sees
// a miss, never half an entry, and fills it again.
std::expected<Removal, Error> remove_unless_filling(const toolchain::CacheEntry& entry);

}  // namespace zeq::cache
