// zeq-cache's commands and their text and JSON forms.
//
// Text forms: paths and the record's source come escaped by printable(), so
// no name can forge a line or reach the terminal as a control sequence. The
// JSON form of list carries them exact (invalid UTF-8 as U+FFFD), laid out as
// nlohmann::json's dump(2) writes it, with a newline after the document:
//   {"format": "zeq-cache list", "format_version": 1, "root": PATH,
//    "entries": [{"key": KEY, "size": BYTES, "made": SECONDS or null,
//                 "last_used": SECONDS, "source": PATH or null}, ...]}
// Times are seconds since the epoch; made and source are null for an entry
// without a record that this version reads. Entries come least recently used
// first, in both forms.
#include "zeq-cache/commands.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/printable.hpp"
#include "zeq-cache/inventory.hpp"

namespace zeq::cache {
namespace {

using toolchain::CacheEntry;

CommandOutput failed(std::string text, Error error) {
  return CommandOutput{EXIT_FAILED, std::move(text), std::move(error)};
}

// The root as the text forms show it: an empty root is the working directory.
std::string shown_root(const std::filesystem::path& root) { return root.empty() ? "." : printable(root.string()); }

// The entries' indices, least recently used first (by key for the same time).
std::vector<std::size_t> by_last_use(const std::vector<CachedEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return used_before(entries[a], entries[b]); });
  return order;
}

std::string plural(std::size_t count, std::string_view one, std::string_view several) {
  return fmt::format("{} {}", count, count == 1 ? one : several);
}

std::string list_text(const Inventory& inventory) {
  std::string text = fmt::format("{:<64}  {:>10}  {:<20}  {:<20}  {}\n", "key", "size", "made", "last used", "source");
  for (const std::size_t index : by_last_use(inventory.entries)) {
    const CachedEntry& entry = inventory.entries[index];
    // The record keeps its source as printable() escapes it.
    const std::string made = entry.record ? format_time(static_cast<std::int64_t>(entry.record->made)) : "-";
    const std::string source = entry.record ? entry.record->source : "-";
    text += fmt::format("{:<64}  {:>10}  {:<20}  {:<20}  {}\n", entry.key, entry.bytes, made,
                        format_time(entry.last_used), source);
  }
  return text;
}

std::string list_json(const Inventory& inventory) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const std::size_t index : by_last_use(inventory.entries)) {
    const CachedEntry& entry = inventory.entries[index];
    nlohmann::ordered_json object;
    object["key"] = entry.key;
    object["size"] = entry.bytes;
    object["made"] = entry.record ? nlohmann::ordered_json(entry.record->made) : nlohmann::ordered_json();
    object["last_used"] = entry.last_used;
    if (entry.record)
      object["source"] = unescape_printable(entry.record->source).value_or(entry.record->source);
    else
      object["source"] = nullptr;
    entries.push_back(std::move(object));
  }
  nlohmann::ordered_json document;
  document["format"] = "zeq-cache list";
  document["format_version"] = FORMAT_VERSION;
  document["root"] = inventory.root.string();
  document["entries"] = std::move(entries);
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// What trim and clear removed, with a line for each entry they left because
// a build is filling it.
struct Removals {
  std::string text;
  std::size_t count = 0;
  std::uint64_t bytes = 0;

  // Removes `entry` unless a build is filling it: whether it went.
  std::expected<bool, Error> remove(const std::filesystem::path& root, const CachedEntry& entry) {
    auto removal = remove_unless_filling(CacheEntry{root, entry.key});
    if (!removal) return std::unexpected(std::move(removal.error()));
    if (*removal == Removal::Filling) {
      text += fmt::format("{}: left alone, a build is filling it\n", entry.key);
      return false;
    }
    ++count;
    add_bytes(bytes, entry.bytes);
    return true;
  }
};

}  // namespace

std::string format_size(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> UNITS = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000) return plural(bytes, "byte", "bytes");
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < UNITS.size()) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{} bytes ({:.1f} {})", bytes, value, UNITS[unit]);
}

std::string format_time(std::int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm parts {};
  if (::gmtime_r(&time, &parts) == nullptr) return fmt::format("@{}", seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

CommandOutput run_command(const ShowOptions&, const toolchain::CacheRoot& root) {
  auto inventory = take_inventory(root);
  if (!inventory) return failed("", std::move(inventory.error()));
  std::size_t damaged = 0;
  std::size_t filling = 0;
  for (const CachedEntry& entry : inventory->entries) {
    const EntryCheck found = check(CacheEntry{inventory->root, entry.key});
    damaged += found.state == EntryState::Damaged ? 1 : 0;
    filling += found.state == EntryState::Filling ? 1 : 0;
  }
  std::size_t abandoned = 0;
  for (const auto& staging : inventory->staging) abandoned += owned_by_a_build(inventory->root, staging) ? 0 : 1;
  std::string text = fmt::format("cache root: {}\n", shown_root(inventory->root));
  text += fmt::format("entries: {}\n", inventory->entries.size());
  text += fmt::format("total size: {}\n", format_size(total_bytes(inventory->entries)));
  text += fmt::format("damaged entries: {}\n", damaged);
  text += fmt::format("entries being filled: {}\n", filling);
  text += fmt::format("staging directories no build owns: {}\n", abandoned);
  return CommandOutput{EXIT_OK, std::move(text)};
}

CommandOutput run_command(const ListOptions& options, const toolchain::CacheRoot& root) {
  auto inventory = take_inventory(root);
  if (!inventory) return failed("", std::move(inventory.error()));
  return CommandOutput{EXIT_OK, options.json ? list_json(*inventory) : list_text(*inventory)};
}

CommandOutput run_command(const VerifyOptions&, const toolchain::CacheRoot& root) {
  auto inventory = take_inventory(root);
  if (!inventory) return failed("", std::move(inventory.error()));
  std::string text;
  std::size_t damaged = 0;
  std::size_t filling = 0;
  for (const CachedEntry& entry : inventory->entries) {
    const EntryCheck found = check(CacheEntry{inventory->root, entry.key});
    if (found.state == EntryState::Damaged) {
      ++damaged;
      text += fmt::format("{}: {}\n", entry.key, printable(found.problem));
    }
    filling += found.state == EntryState::Filling ? 1 : 0;
  }
  text += fmt::format("{} checked: {} damaged", plural(inventory->entries.size(), "entry", "entries"), damaged);
  text += filling == 0 ? "\n" : fmt::format(", {} being filled\n", filling);
  return CommandOutput{damaged == 0 ? EXIT_OK : EXIT_FAILED, std::move(text)};
}

CommandOutput run_command(const TrimOptions& options, const toolchain::CacheRoot& root, std::int64_t now) {
  auto inventory = take_inventory(root);
  if (!inventory) return failed("", std::move(inventory.error()));
  const std::vector<CachedEntry>& entries = inventory->entries;
  Removals removals;
  std::optional<Error> error;
  const std::uint64_t bytes = trim_entries(entries, options.limit, now, [&](std::size_t index) {
    auto removed = removals.remove(inventory->root, entries[index]);
    if (!removed) {
      error = std::move(removed.error());
      return TrimStep::Stop;
    }
    return *removed ? TrimStep::Removed : TrimStep::Kept;
  });
  if (error) return failed(std::move(removals.text), std::move(*error));
  const std::size_t remaining = entries.size() - removals.count;
  std::string text = std::move(removals.text);
  text += fmt::format("removed {}, {}; {} {}, {}\n", plural(removals.count, "entry", "entries"),
                      format_size(removals.bytes), plural(remaining, "entry", "entries"),
                      remaining == 1 ? "remains" : "remain", format_size(bytes));
  return CommandOutput{EXIT_OK, std::move(text)};
}

// The staging directories go first: trying their keys' locks leaves lock
// files, which go with the entries after them.
CommandOutput run_command(const ClearOptions&, const toolchain::CacheRoot& root) {
  // The root is checked as a build checks it before anything in it is removed.
  if (auto checked = toolchain::check_cache_root(root); !checked) return failed("", chain(checked.error()));
  const std::size_t staging = toolchain::remove_abandoned_staging(root.path, nullptr);
  auto inventory = take_inventory(root);
  if (!inventory) return failed("", std::move(inventory.error()));
  Removals removals;
  for (const CachedEntry& entry : inventory->entries)
    if (auto removed = removals.remove(inventory->root, entry); !removed)
      return failed(std::move(removals.text), std::move(removed.error()));
  // Lock files left behind go too, unless a build holds them.
  for (const std::string& key : inventory->lock_only)
    if (auto removal = remove_unless_filling(CacheEntry{inventory->root, key}); !removal)
      return failed(std::move(removals.text), std::move(removal.error()));
  std::string text = std::move(removals.text);
  text += fmt::format("removed {}, {}, and {}\n", plural(removals.count, "entry", "entries"),
                      format_size(removals.bytes), plural(staging, "staging directory", "staging directories"));
  return CommandOutput{EXIT_OK, std::move(text)};
}

}  // namespace zeq::cache
