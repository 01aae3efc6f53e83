// What an interrupted process leaves behind. SIGINT (Ctrl-C), SIGTERM and
// SIGHUP end the process as they would without a handler (killed by that
// signal, status 128 + the signal to a shell), but first the handler removes
// the files and directories registered here: the temporary files a process
// made and has not yet put in place. A signal that was ignored when the
// process started (nohup, a background job of a shell without job control)
// stays ignored.
//
// Registering: a registration names what the process made and will remove
// or rename away itself; while it lives, an interruption removes it. Let it
// go (or let it die) once the name is gone: it only forgets the name. What
// the handler meets is only ever a registered name, and one already renamed
// away or not yet made is harmlessly missing. Where a name may belong to
// someone else until the process has made it (a temporary created with
// O_EXCL, which may collide), register it and make it inside one
// DeferInterrupts, and drop the registration there if the making fails, so
// that no signal finds it registered but not the process's own.
//
// The kernel cache registers its staging directory, right after mkdtemp made
// it, with the names of the few files that may appear in it; the handler then
// unlinks those and removes the directory:
//
//   auto cleanup = InterruptCleanup::directory(staging, {"kernel.gp", "kernel.o", "kernel.json", "record"});
//   if (!cleanup) ... an error: the table is full or the name too long
//   ... fill it, publish the products (renamed away into the entry) ...
//   remove the directory, then let `cleanup` go
//
// The handler unlinks every registered file, then removes every registered
// directory, inner ones before the directories that hold them (a directory
// fails harmlessly if something unlisted is left in it), and
// re-raises the signal with the default action. Steps that must not be cut
// in the middle (several renames that belong together) go inside a
// DeferInterrupts: a signal waits for them.
//
// The handler reads the registrations of a process with one thread (as
// zeq-codegen and the SDK programs are); a process with more threads must
// block these signals in the others.
#pragma once

#include <signal.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace zeq {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, except those ignored
// at the start. Call it once, before anything is registered.
void install_interrupt_cleanup();

class InterruptCleanup {
 public:
  // `path`, a file, is unlinked if the process is interrupted.
  static std::expected<InterruptCleanup, std::error_code> file(const std::filesystem::path& path);
  // `path`, a directory, is removed if the process is interrupted, after the
  // files `names` inside it.
  static std::expected<InterruptCleanup, std::error_code> directory(const std::filesystem::path& path,
                                                                    std::initializer_list<std::string_view> names);

  InterruptCleanup(InterruptCleanup&& other) noexcept;
  InterruptCleanup& operator=(InterruptCleanup&& other) noexcept;
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  // Forgets the names; removes nothing.
  ~InterruptCleanup();

 private:
  InterruptCleanup(std::size_t first, std::size_t count) : first_(first), count_(count) {}
  void release();

  std::size_t first_ = 0;  // the registrations' slots, first_ up to first_ + count_
  std::size_t count_ = 0;
};

// Holds SIGINT, SIGTERM and SIGHUP back while it lives: one that arrives in
// the meantime is handled once it ends, so that what is done inside (several
// renames that belong together, a name made and registered) is done whole.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace zeq
