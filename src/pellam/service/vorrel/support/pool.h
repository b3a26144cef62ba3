#pragma once
// Worker pool inside one run, and running independent jobs as child processes.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/interrupt.h"

namespace pellam::support {

// CPUs this process may run on (its affinity mask), at least 1.
size_t usable_cpu_count();

// max(1, usable CPUs - minus), or $PELLAM_WORKER_THREADS when that is smaller.
size_t default_worker_count(int minus = 1);

// Workers for a phase of `work` units (instructions, bytes, functions) where a worker earns
// its keep from every `per_worker` units: from 1 up to default_worker_count(minus). Each
// worker costs its wake-ups, its share of the allocator's locks and memory of its own, which
// a phase with little work to share does not win back.
size_t workers_for(size_t work, size_t per_worker, int minus = 1);

class WorkerPool {
 public:
  explicit WorkerPool(size_t workers);  // 0 -> 1
  ~WorkerPool();                        // runs all queued work, then waits for the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> fut = task->get_future();
    enqueue([task] { (*task)(); });
    return fut;
  }

  size_t size() const { return size_; }

 private:
  void enqueue(std::function<void()> job);
  void worker_loop();

  size_t size_ = 0;
  size_t live_ = 0;  // workers not yet returned; guarded by mutex_
  std::queue<std::function<void()>> queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

namespace detail {

// Runs body(i) for every i < count on `threads` threads, each taking the next index from a
// shared counter, so an item costs a counter step rather than a queued job and a future.
// With one thread the items run on the calling thread. Otherwise they run on new threads and
// the calling thread waits, polling the host's interrupt check (interrupt.h) while one is
// installed; once a stop is asked for, no further item starts. Returns whether every item ran.
bool run_indexes(size_t count, size_t threads, const std::function<void(size_t)>& body);

}  // namespace detail

// f applied to every item on up to `workers` threads; results in input order. When calls
// throw, every call still finishes and the first exception (in input order) is rethrown.
// Stopped by an interrupt, it starts no further call and throws Interrupted once the calls
// under way have ended (a call's own exception, coming earlier in input order, wins).
template <class T, class F>
auto parallel_map(const std::vector<T>& items, size_t workers, F f) -> std::vector<std::invoke_result_t<F, const T&>> {
  using R = std::invoke_result_t<F, const T&>;
  const size_t n = items.size();
  if (n == 0) return {};
  // Each call fills its own slot; a vector<bool> packs its slots and could not be shared so.
  constexpr bool in_place = std::is_default_constructible_v<R> && !std::is_same_v<R, bool>;
  using Slot = std::conditional_t<in_place, R, std::optional<R>>;
  std::vector<Slot> slots(n);
  std::mutex failure_mutex;
  size_t failed_at = n;
  std::exception_ptr failure;
  const bool complete = detail::run_indexes(n, std::min(workers == 0 ? size_t{1} : workers, n), [&](size_t i) {
    try {
      if constexpr (in_place)
        slots[i] = f(items[i]);
      else
        slots[i].emplace(f(items[i]));
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (i < failed_at) {
        failed_at = i;
        failure = std::current_exception();
      }
    }
  });
  // Items are taken in input order, so every call that threw comes before any item skipped.
  if (failure) std::rethrow_exception(failure);
  if (!complete) throw Interrupted();
  if constexpr (in_place) {
    return slots;
  } else {
    std::vector<R> results;
    results.reserve(n);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
  }
}

struct JobOutcome {
  bool ok = false;
  int exit_code = -1;
  int signal = 0;   // terminating signal, 0 if it exited
  std::string err;  // the child's stderr, or why it could not start
};

// Runs each argv as a child process, at most `workers` (0 -> 1) at a time; outcomes in
// input order.
std::vector<JobOutcome> run_jobs_in_processes(const std::vector<std::vector<std::string>>& argvs, size_t workers);

}  // namespace pellam::support
