// The registrations live in a fixed table of slots that the handler reads as
// it is, with no allocation or lock: the table (and the names it points to,
// copied when registered and freed when released) is changed only with the
// signals blocked, so the handler never sees it half changed. The handler
// calls only async-signal-safe functions (unlink, rmdir, sigaction,
// sigprocmask, raise, _exit).
#include "support/interruption.hpp"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zeq {
namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A staging directory with its files and the outputs of one build, with room
// to spare.
constexpr std::size_t SLOTS = 32;

enum class SlotKind { Free, File, Directory };

struct Slot {
  SlotKind kind = SlotKind::Free;
  char* path = nullptr;  // owned; at most PATH_MAX with its terminator, the kernel's longest name
};

std::array<Slot, SLOTS> slots;

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : SIGNALS) sigaddset(&set, signal);
  return set;
}

void on_interrupt(int signal) {
  for (const Slot& slot : slots)
    if (slot.kind == SlotKind::File) ::unlink(slot.path);
  // A directory registered inside another (a staging directory's own
  // subdirectory) may stand in any slot: passes go on while one removes
  // something, so the inner one goes first and the outer one after it.
  for (bool removed = true; removed;) {
    removed = false;
    for (Slot& slot : slots)
      if (slot.kind == SlotKind::Directory && ::rmdir(slot.path) == 0) {
        slot.kind = SlotKind::Free;  // the handler ends the process: nothing else reads the table
        removed = true;
      }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);  // only if the signal did not end the process
}

struct Entry {
  SlotKind kind;
  std::string path;
};

// Free slots in a row, filled with `entries`: the first one's index, or the
// error that kept them from being taken.
std::expected<std::size_t, std::error_code> take_slots(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries)
    if (entry.path.size() >= PATH_MAX || entry.path.find('\0') != std::string::npos)
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  const DeferInterrupts deferred;
  const std::size_t count = entries.size();
  for (std::size_t first = 0; first + count <= SLOTS; ++first) {
    std::size_t free = 0;
    while (free < count && slots[first + free].kind == SlotKind::Free) ++free;
    if (free < count) {
      first += free;
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      slots[first + i].path = new char[entries[i].path.size() + 1];
      std::memcpy(slots[first + i].path, entries[i].path.c_str(), entries[i].path.size() + 1);
      slots[first + i].kind = entries[i].kind;
    }
    return first;
  }
  return std::unexpected(std::make_error_code(std::errc::no_buffer_space));
}

}  // namespace

void install_interrupt_cleanup() {
  for (const int signal : SIGNALS) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // One handler at a time: a second signal waits for the first to end the process.
    action.sa_mask = interrupt_signals();
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

std::expected<InterruptCleanup, std::error_code> InterruptCleanup::file(const std::filesystem::path& path) {
  auto first = take_slots({{SlotKind::File, path.string()}});
  if (!first) return std::unexpected(first.error());
  return InterruptCleanup(*first, 1);
}

std::expected<InterruptCleanup, std::error_code> InterruptCleanup::directory(
    const std::filesystem::path& path, std::initializer_list<std::string_view> names) {
  std::vector<Entry> entries;
  for (const std::string_view name : names) entries.push_back({SlotKind::File, (path / name).string()});
  entries.push_back({SlotKind::Directory, path.string()});
  auto first = take_slots(entries);
  if (!first) return std::unexpected(first.error());
  return InterruptCleanup(*first, entries.size());
}

InterruptCleanup::InterruptCleanup(InterruptCleanup&& other) noexcept
    : first_(other.first_), count_(std::exchange(other.count_, 0)) {}

InterruptCleanup& InterruptCleanup::operator=(InterruptCleanup&& other) noexcept {
  if (this != &other) {
    release();
    first_ = other.first_;
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

InterruptCleanup::~InterruptCleanup() { release(); }

void InterruptCleanup::release() {
  if (count_ == 0) return;
  const DeferInterrupts deferred;
  for (std::size_t i = first_; i < first_ + count_; ++i) {
    slots[i].kind = SlotKind::Free;
    delete[] std::exchange(slots[i].path, nullptr);
  }
  count_ = 0;
}

DeferInterrupts::DeferInterrupts() {
  const sigset_t set = interrupt_signals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

DeferInterrupts::~DeferInterrupts() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace zeq
