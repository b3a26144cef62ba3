#include "pellam/service/vorrel/support/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/process.h"

namespace pellam::support {
namespace {

// Threads that finished their work wait here for the next piece instead of ending. A run
// starts one set of workers after another (decoding, block cutting, each writer's), and in
// a VM a fresh thread's stack mapping, its faults and its unmapping at the end cost more
// than many of the pieces it runs.
class SpareThreads {
 public:
  static SpareThreads& get() {
    static SpareThreads* spare = [] {
      auto* s = new SpareThreads;  // never freed: parked threads wait on it until the process ends
      // A forked child has only the forking thread: the parked ones are not there to wake.
      pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                     [] {
                       get().idle_.clear();
                       get().mu_.unlock();
                     });
      return s;
    }();
    return *spare;
  }

  // Runs `job` on a parked thread or else on a new one, then `done` once the thread is
  // parked again, so a caller told by `done` finds it waiting; neither may throw. Throws as
  // std::thread does when no thread can start.
  void run(std::function<void()> job, std::function<void()> done) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Slot* slot = idle_.back();
        idle_.pop_back();
        slot->job = std::move(job);
        slot->done = std::move(done);
        slot->cv.notify_one();
        return;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->job = std::move(job);
    slot->done = std::move(done);
    {
      // Room to park every thread there is, made here: a thread that parks allocates nothing,
      // so memory that runs out meets the caller, never a thread with nobody to tell.
      std::lock_guard<std::mutex> lock(mu_);
      idle_.reserve(threads_ + 1);
      ++threads_;
    }
    try {
      std::thread([this, s = slot.get()] { loop(s); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      --threads_;
      throw;
    }
    slot.release();  // the thread owns it now
  }

 private:
  struct Slot {
    std::function<void()> job, done;  // set under mu_ while the slot is parked
    std::condition_variable cv;
  };

  void loop(Slot* slot) {
    for (;;) {
      std::function<void()> done = std::move(slot->done);
      slot->done = nullptr;
      {
        std::function<void()> job = std::move(slot->job);
        slot->job = nullptr;
        job();
      }  // its captures go before the thread parks
      std::unique_lock<std::mutex> lock(mu_);
      idle_.push_back(slot);
      lock.unlock();
      done();  // a next job given meanwhile waits in the slot
      lock.lock();
      slot->cv.wait(lock, [slot] { return static_cast<bool>(slot->job); });
    }
  }

  std::mutex mu_;
  std::vector<Slot*> idle_;
  size_t threads_ = 0;  // started, parked or not
};

}  // namespace

size_t usable_cpu_count() {
  // Under taskset or a container's CPU set, the machine's thread count would start workers
  // that only take turns on the CPUs the process may use.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t default_worker_count(int minus) {
  long long n = static_cast<long long>(usable_cpu_count()) - minus;
  // A process started as one of several parallel workers is given its share of the machine.
  if (const char* cap = std::getenv("PELLAM_WORKER_THREADS"); cap && *cap) {
    char* end = nullptr;
    long long c = std::strtoll(cap, &end, 10);
    if (end && *end == '\0' && c >= 1 && c < n + minus) n = c;
  }
  return n < 1 ? 1 : static_cast<size_t>(n);
}

size_t workers_for(size_t work, size_t per_worker, int minus) {
  const size_t wanted = per_worker == 0 ? work : work / per_worker;
  return std::clamp<size_t>(wanted, 1, default_worker_count(minus));
}

WorkerPool::WorkerPool(size_t workers) {
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++live_;
    }
    try {
      SpareThreads::get().run([this] { worker_loop(); },
                              [this] {
                                std::lock_guard<std::mutex> lock(mutex_);
                                if (--live_ == 0) cv_.notify_all();
                              });
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      --live_;
      if (live_ == 0) throw;  // no worker at all; with some, they take every job
      break;
    }
  }
  size_ = live_;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (interrupt_check_installed()) {
    // Asked for from a host that can stop the work (interrupt.h): poll it while the queue
    // drains; once it says stop, the workers drop what is still queued.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      if (cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return queue_.empty(); })) break;
      lock.unlock();
      interrupt_requested();
      lock.lock();
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return live_ == 0; });
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop();
      if (queue_.empty() && stopping_) cv_.notify_all();  // the destructor may be waiting for this
    }
    // A dropped job breaks its promise: the waiting caller fails and unwinds.
    if (interrupt_requested()) continue;
    job();  // packaged tasks keep their exceptions in the future
  }
}

namespace detail {

bool run_indexes(size_t count, size_t threads, const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};  // no further item starts
  std::atomic<bool> skipped{false};  // an item was left out
  std::mutex mutex;
  std::condition_variable cv;
  size_t running = threads;  // guarded by mutex
  auto work = [&] {
    for (size_t i; !stopped.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      if (interrupt_requested()) {
        stopped = true;
        skipped = true;
        break;
      }
      body(i);
    }
  };
  auto done = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) cv.notify_all();
  };
  if (threads <= 1) {
    // Handing the items to a thread would cost a wake-up and a switch for each side.
    work();
    return !skipped.load() && next.load() >= count;
  }
  size_t started = 0;
  try {
    for (; started < threads; ++started) SpareThreads::get().run(work, done);
  } catch (...) {
    // No thread for the rest: those started take every item, the others never count down.
    std::lock_guard<std::mutex> lock(mutex);
    running -= threads - started;
    if (started == 0) throw;
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (interrupt_check_installed()) {
      // The host's check runs on this thread only: ask it while the workers run.
      while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return running == 0; })) {
        lock.unlock();
        if (interrupt_requested()) stopped = true;
        lock.lock();
      }
    } else {
      cv.wait(lock, [&] { return running == 0; });
    }
  }
  // A stop asked for after the last item started leaves nothing out.
  return !skipped.load() && next.load() >= count;
}

}  // namespace detail

std::vector<JobOutcome> run_jobs_in_processes(const std::vector<std::vector<std::string>>& argvs, size_t workers) {
  // Threads only wait for their children; the work itself runs in separate processes.
  return parallel_map(argvs, workers, [](const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv);
    JobOutcome o;
    o.ok = r.ok();
    o.exit_code = r.exit_code;
    o.signal = r.signal;
    o.err = std::move(r.err);
    return o;
  });
}

}  // namespace pellam::support
