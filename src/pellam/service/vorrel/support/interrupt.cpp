/*
 * Keeps one process-wide stop flag and the host check that can raise it, plus a separately locked
 * table of undo functions. A scope publishes its check; polls on its thread run it and latch a yes
 * into the flag, which polls on other threads read. check_interrupt() turns that answer into an
 * exception.
 */
#include "pellam/service/vorrel/support/interrupt.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace pellam::support {

namespace {
std::mutex scope_mutex;
std::function<bool()> check;  // guarded by scope_mutex for install/removal
std::atomic<bool> installed{false};
std::atomic<bool> requested{false};
std::thread::id owner_thread;
// Only touched on the owner thread.
std::chrono::steady_clock::time_point last_check;

constexpr std::chrono::milliseconds CHECK_INTERVAL{20};
}  // namespace

InterruptScope::InterruptScope(std::function<bool()> wants_stop) {
  std::lock_guard<std::mutex> lock(scope_mutex);
  if (installed.load()) return;
  check = std::move(wants_stop);
  owner_thread = std::this_thread::get_id();
  // Back to the clock's epoch, so an interval begun under an earlier scope does not delay this
  // one's first check.
  last_check = {};
  requested = false;
  // Set last: a thread that loads true here also sees owner_thread and check.
  installed = true;
  owner_ = true;
}

InterruptScope::~InterruptScope() {
  if (!owner_) return;
  std::lock_guard<std::mutex> lock(scope_mutex);
  installed = false;
  requested = false;
  check = nullptr;
}

bool interrupt_check_installed() noexcept {
  return installed.load(std::memory_order_relaxed) || requested.load(std::memory_order_relaxed);
}

void request_interrupt() noexcept { requested.store(true); }

bool interrupt_requested() noexcept {
  if (requested.load(std::memory_order_relaxed)) return true;
  if (!installed.load()) return false;  // acquire: owner_thread and check were set before
  if (std::this_thread::get_id() != owner_thread) return false;
  auto now = std::chrono::steady_clock::now();
  // With a check at 100 ms, a poll at 115 returns false without asking the host; one at 120 asks
  // again.
  if (now - last_check < CHECK_INTERVAL) return false;
  last_check = now;
  bool stop = false;
  try {
    stop = check && check();
  } catch (...) {
    // A check that throws counts as a stop, since nothing may leave this noexcept function.
    stop = true;
  }
  if (stop) requested = true;
  return stop;
}

namespace {
std::mutex cleanup_mutex;
std::map<unsigned long, std::function<void()>> cleanups;  // guarded by cleanup_mutex
unsigned long next_cleanup = 0;
}  // namespace

InterruptCleanup::InterruptCleanup(std::function<void()> undo) {
  std::lock_guard<std::mutex> lock(cleanup_mutex);
  id_ = next_cleanup++;
  cleanups.emplace(id_, std::move(undo));
}

InterruptCleanup::~InterruptCleanup() {
  std::lock_guard<std::mutex> lock(cleanup_mutex);
  // Erases nothing when run_interrupt_cleanups() has already emptied the table.
  cleanups.erase(id_);
}

void run_interrupt_cleanups() noexcept {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(cleanup_mutex);
    // Ids ascend, so the undos run in order of registration. They run after the lock is released,
    // so one may itself create or destroy an InterruptCleanup without deadlock.
    for (auto& [id, undo] : cleanups) todo.push_back(std::move(undo));
    cleanups.clear();
  }
  for (auto& undo : todo) {
    try {
      undo();
    } catch (...) {
    }
  }
}

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

}  // namespace pellam::support
