// What an interrupted process leaves behind. SIGINT (Ctrl-C), SIGTERM and
// SIGHUP end the process as they would without a handler (killed by that
// signal, status 128 + the signal to a shell), but first the handler removes
// the files and directories registered here: the temporary files a process
// made and has not yet put in place. A signal that was ignored when the
// process started (nohup, a background job of a shell without job control)
// stays ignored.
//
// Registering: make the file or directory, then register it; a registration
// that dies (or is released) only forgets the name, so the owner removes or
// renames the thing itself first and drops the registration after. The
// kernel cache registers a staging directory with the names of the few files
// that may appear in it:
//
//   auto cleanup = InterruptCleanup::directory(staging, {"kernel.gp", "kernel.o", "kernel.json", "record"});
//   ... fill it; rename the products out (signals deferred, below) ...
//   remove it, then let `cleanup` go
//
// The handler unlinks every registered file, then removes every registered
// directory (which fails harmlessly if something unlisted is left in it), and
// re-raises the signal with the default action. Between making a name and
// registering it, or between renaming it away and dropping its registration,
// wrap the two in a DeferInterrupts so that no signal lands between them.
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
