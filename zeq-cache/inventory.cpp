// The cache as zeq-cache sees it, built on the toolchain's cache API.
#include "zeq-cache/inventory.hpp"

#include <utility>

namespace zeq::cache {

using toolchain::CacheEntry;

std::expected<Inventory, Error> take_inventory(const toolchain::CacheRoot& root) {
  if (auto checked = toolchain::check_cache_root(root); !checked) return std::unexpected(chain(checked.error()));
  auto contents = toolchain::list_cache(root.path);
  if (!contents) return std::unexpected(chain(contents.error()));
  Inventory inventory{root.path, {}, {}, std::move(contents->staging)};
  for (std::string& key : contents->keys) {
    const CacheEntry entry{root.path, key};
    auto usage = toolchain::entry_usage(entry);
    if (!usage) return std::unexpected(chain(usage.error()));
    // Two levels: a failed call ends the whole inventory, while a successful one without a value
    // means that the key has neither directory nor record.
    if (!*usage) {
      inventory.lock_only.push_back(std::move(key));
      continue;
    }
    // A record that is missing or cannot be read is no error here: the entry is still listed, only
    // without one.
    auto record = toolchain::read_record(entry);
    inventory.entries.push_back(CachedEntry{std::move(key), (*usage)->bytes, (*usage)->last_used,
                                            record ? std::optional(std::move(*record)) : std::nullopt});
  }
  return inventory;
}

void add_bytes(std::uint64_t& total, std::uint64_t bytes) {
  // The builtin stores the wrapped sum even when it overflows: UINT64_MAX - 1 plus 5 would leave
  // 3, so the total is overwritten.
  if (__builtin_add_overflow(total, bytes, &total)) total = UINT64_MAX;
}

std::uint64_t total_bytes(std::span<const CachedEntry> entries) {
  std::uint64_t total = 0;
  for (const CachedEntry& entry : entries) add_bytes(total, entry.bytes);
  return total;
}

bool used_before(const CachedEntry& a, const CachedEntry& b) {
  if (a.last_used != b.last_used) return a.last_used < b.last_used;
  return a.key < b.key;
}

namespace {

EntryCheck finding(const toolchain::EntryResult<toolchain::KernelObject>& checked) {
  if (checked) return EntryCheck{EntryState::Sound, {}};
  return EntryCheck{EntryState::Damaged, checked.error().message};
}

}  // namespace

EntryCheck check(const CacheEntry& entry) {
  EntryCheck first = finding(toolchain::check_entry(entry));
  if (first.state == EntryState::Sound) return first;
  // `lock` stays in scope until the return, so the second check runs while it is held. A fill that
  // finished after the first check is thus found sound.
  auto lock = toolchain::try_lock_entry(entry);
  if (!lock) return first;
  if (!*lock) return EntryCheck{EntryState::Filling, {}};
  return finding(toolchain::check_entry(entry));
}

bool owned_by_a_build(const std::filesystem::path& root, const toolchain::StagingDirectory& staging) {
  auto lock = toolchain::try_lock_entry(CacheEntry{root, staging.key});
  // A lock obtained here is let go on return, so the answer describes this moment only.
  return !lock || !*lock;
}

std::expected<Removal, Error> remove_unless_filling(const CacheEntry& entry) {
  auto lock = toolchain::try_lock_entry(entry);
  if (!lock) return std::unexpected(chain(lock.error()));
  if (!*lock) return Removal::Filling;
  // The lock is handed over to remove_entry, so the entry is still locked when its removal starts.
  if (auto removed = toolchain::remove_entry(entry, std::move(**lock)); !removed)
    return std::unexpected(chain(removed.error()));
  return Removal::Removed;
}

}  // namespace zeq::cache
