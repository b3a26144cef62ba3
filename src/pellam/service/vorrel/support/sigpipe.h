#pragma once
// Keeps SIGPIPE from ending the process while this thread writes into a pipe whose reader may
// have gone (a child that closed its stdin early, a `| head` on standard output): the write
// fails with EPIPE instead. Blocked in this thread for the guard's life; a SIGPIPE the writes
// caused (caused()) is taken back before unblocking, one pending from elsewhere stays.
#include <pthread.h>
#include <csignal>
#include <ctime>

namespace pellam::support {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (caused_ && !already_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void caused() { caused_ = true; }
  const sigset_t& old_mask() const { return old_; }

 private:
  sigset_t old_;
  bool already_pending_ = false;
  bool caused_ = false;
};

}  // namespace pellam::support
