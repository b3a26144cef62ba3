#pragma once
// Stopping long work early at the caller's request (Ctrl-C in a Python session).
//
// The library itself never looks at signals: a binding installs an InterruptScope with a
// check that asks the host (Python: PyErr_CheckSignals). Long loops call check_interrupt(),
// and pools poll while they wait, so the work ends with Interrupted within a fraction of a
// second; unwinding removes the half-written outputs as any failure does.
//
//   support::InterruptScope scope([] { return host_wants_stop(); });
//   run_long_work();  // throws support::Interrupted once host_wants_stop() said so
#include <functional>
#include <stdexcept>
#include <thread>

namespace pellam::support {

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// Installs `wants_stop` for its lifetime. The check runs only on the thread that made the
// scope (the host's signal handling usually lives there), at most every few milliseconds;
// other threads see its answer. Scopes do not nest: an inner one is ignored.
class InterruptScope {
 public:
  explicit InterruptScope(std::function<bool()> wants_stop);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool owner_ = false;
};

// True while some InterruptScope is installed, or once a stop was asked for.
bool interrupt_check_installed() noexcept;

// Asks every thread's next check to stop, as a host's check answering yes would; safe to
// call from a signal handler.
void request_interrupt() noexcept;

// Work that must not outlive a program stopped by a signal (an open multipart upload, a work
// directory): registered for its lifetime, run by run_interrupt_cleanups().
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::function<void()> undo);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  unsigned long id_;
};

// Runs (once each) the cleanups registered and not yet released; their failures are ignored.
void run_interrupt_cleanups() noexcept;

// True once the caller asked to stop; runs the check when due on the scope's thread.
bool interrupt_requested() noexcept;

// Throws Interrupted when interrupt_requested().
void check_interrupt();

}  // namespace pellam::support
