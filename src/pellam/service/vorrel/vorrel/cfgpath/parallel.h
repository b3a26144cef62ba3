#pragma once
// Per-function work of the CFG path on the worker pool with results merged in a fixed order:
// a window of items runs on every worker, then the caller merges the window in item order,
// so that what a run writes and logs is what a run on one thread writes and logs.
//
//   OrderedPool pool(support::default_worker_count(0));
//   std::vector<Result> out(n);
//   auto failed = pool.run(0, n, [&](size_t i, size_t worker) { out[i] = work(i, decoders[worker]); });
//   for (size_t i = 0; i < n; ++i) { if (failed[i]) std::rethrow_exception(failed[i]); merge(out[i]); }
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/pool.h"

namespace pellam::vorrel::cfgpath {

// Workers for the CFG path's phases of `work` units, as support::workers_for gives, but no more
// than the allocator's arenas of most runs, half the CPUs (and two at the least): these phases
// run beside other threads (the engine's exploration, the DWARF build, the writers) and
// allocate much, so that more workers queue on the arenas' locks, and on a paravirtualised
// guest the fresh pages they fault in at once wait on each other. sqlite's AArch64 program on
// eight CPUs: the run's processor time 1.26 -> 1.02 s (medians of ten) on four workers instead
// of eight, as soon done.
inline size_t cfg_path_workers(size_t work, size_t per_worker) {
  const size_t most = std::max<size_t>(2, support::allocator_arenas(support::usable_cpu_count()));
  return std::min(support::workers_for(work, per_worker, 0), most);
}

class OrderedPool {
 public:
  // The calling thread is one of the workers while run() runs: the pool holds the others.
  explicit OrderedPool(size_t workers) : workers_(workers == 0 ? 1 : workers) {
    if (workers_ > 1) pool_.emplace(workers_ - 1);
  }
  size_t workers() const { return workers_; }

  // work(i, worker) for every i in [begin, end), worker in [0, workers()); returns once every
  // call has finished, with what each call threw at index i - begin (null when it did not).
  template <class Work>
  std::vector<std::exception_ptr> run(size_t begin, size_t end, Work&& work) {
    return run_in(begin, end, nullptr, work);
  }

  // run() taking the items costliest first (by cost(i)), so that no large item is left
  // running alone at the end while the other workers wait; the results are as run() gives.
  template <class Cost, class Work>
  std::vector<std::exception_ptr> run_costliest_first(size_t begin, size_t end, Cost&& cost, Work&& work) {
    if (!pool_ || end - begin < 2) return run_in(begin, end, nullptr, work);
    std::vector<std::pair<uint64_t, size_t>> order;
    order.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) order.emplace_back(cost(i), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<size_t> items;
    items.reserve(order.size());
    for (const auto& o : order) items.push_back(o.second);
    return run_in(begin, end, &items, work);
  }

  // run() on all workers but one, started now and finished by wait() (which gives what run()
  // gives), so that the calling thread can do other work meanwhile; wait() takes the items
  // not yet started as the last worker. With one worker everything runs in wait().
  template <class Work>
  class Started {
   public:
    Started() = default;
    Started(Started&&) noexcept = default;
    std::vector<std::exception_ptr> wait() {
      if (!state_) return {};
      auto state = std::move(state_);
      if (state->running.empty()) return state->owner->run(state->begin, state->end, state->work);
      state->take(state->owner->workers_ - 1);
      for (auto& r : state->running) r.get();
      return std::move(state->failed);
    }
    ~Started() {
      if (state_)
        for (auto& r : state_->running) r.wait();
    }

   private:
    friend class OrderedPool;
    struct State {
      OrderedPool* owner;
      size_t begin, end;
      Work work;
      std::atomic<size_t> next;
      std::vector<std::exception_ptr> failed;
      std::vector<std::future<void>> running;

      void take(size_t w) { take_items(next, begin, end, nullptr, work, failed, w); }
    };
    std::unique_ptr<State> state_;
  };

  template <class Work>
  Started<Work> start(size_t begin, size_t end, Work work) {
    Started<Work> out;
    out.state_.reset(new typename Started<Work>::State{this, begin, end, std::move(work), {begin}, {}, {}});
    auto* state = out.state_.get();
    state->failed.resize(end > begin ? end - begin : 0);
    if (pool_ && end > begin)
      for (size_t w = 0; w < pool_->size(); ++w)
        state->running.push_back(pool_->submit([state, w] { state->take(w); }));
    return out;
  }

 private:
  // Takes the items left in [begin, end) one after another from `next`, as worker w, each
  // through `items` when given; what an item throws is kept at failed[i - begin].
  template <class Work>
  static void take_items(std::atomic<size_t>& next, size_t begin, size_t end, const std::vector<size_t>* items,
                         Work& work, std::vector<std::exception_ptr>& failed, size_t w) {
    for (size_t k; (k = next.fetch_add(1)) < end;) {
      const size_t i = items ? (*items)[k - begin] : k;
      try {
        work(i, w);
      } catch (...) {
        failed[i - begin] = std::current_exception();
      }
    }
  }

  // `items`, when given, lists [begin, end) in the order to take them.
  template <class Work>
  std::vector<std::exception_ptr> run_in(size_t begin, size_t end, const std::vector<size_t>* items, Work& work) {
    std::vector<std::exception_ptr> failed(end > begin ? end - begin : 0);
    std::atomic<size_t> next{begin};
    auto take = [&](size_t w) { take_items(next, begin, end, items, work, failed, w); };
    if (!pool_ || end - begin < 2) {
      take(0);
      return failed;
    }
    // The pool's threads are workers 0 to size() - 1, and the caller the last: a worker
    // fewer to wake, and with few items the caller may take them all before any wakes.
    std::vector<std::future<void>> running;
    for (size_t w = 0; w < std::min(pool_->size(), end - begin - 1); ++w)
      running.push_back(pool_->submit([&take, w] { take(w); }));
    take(workers_ - 1);
    for (auto& r : running) r.get();
    return failed;
  }

  size_t workers_;
  std::optional<support::WorkerPool> pool_;
};

using support::LogRecords;

}  // namespace pellam::vorrel::cfgpath
