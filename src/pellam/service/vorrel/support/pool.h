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
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellam::support {

// CPUs this process may run on (its affinity mask), at least 1.
size_t usable_cpu_count();

// max(1, usable CPUs - minus), or $PELLAM_WORKER_THREADS when that is smaller.
size_t default_worker_count(int minus = 1);

class WorkerPool {
 public:
  explicit WorkerPool(size_t workers);  // 0 -> 1
  ~WorkerPool();                        // runs all queued work, then joins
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

  size_t size() const { return threads_.size(); }

 private:
  void enqueue(std::function<void()> job);
  void worker_loop();

  std::vector<std::thread> threads_;
  std::queue<std::function<void()>> queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// f applied to every item on up to `workers` threads; results in input order. When calls
// throw, every call still finishes and the first exception (in input order) is rethrown.
template <class T, class F>
auto parallel_map(const std::vector<T>& items, size_t workers, F f) -> std::vector<std::invoke_result_t<F, const T&>> {
  using R = std::invoke_result_t<F, const T&>;
  std::vector<std::future<R>> futures;
  futures.reserve(items.size());
  {
    WorkerPool pool(std::min(workers == 0 ? size_t{1} : workers, items.empty() ? size_t{1} : items.size()));
    for (const T& item : items) {
      const T* p = &item;
      futures.push_back(pool.submit([p, &f]() -> R { return f(*p); }));
    }
  }  // waits for all work
  std::vector<R> results;
  results.reserve(items.size());
  for (auto& fut : futures) results.push_back(fut.get());
  return results;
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
