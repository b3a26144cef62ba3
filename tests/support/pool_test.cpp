#include "pellam/service/vorrel/support/pool.h"

#include "pellam/service/vorrel/support/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include <thread>

using pellam::support::default_worker_count;
using pellam::support::parallel_map;
using pellam::support::run_jobs_in_processes;
using pellam::support::WorkerPool;

TEST(Pool, ZeroWorkersStillRuns) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
  EXPECT_GE(default_worker_count(1000), 1u);
  EXPECT_GE(default_worker_count(0), 1u);
}

TEST(Pool, WorkerCountFollowsTheCpusTheProcessMayUse) {
  // Pinned to one CPU (as under taskset -c 0), the pools start one worker, not one per CPU of
  // the machine; the pin stays on a thread of its own.
  std::thread([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(pellam::support::usable_cpu_count(), 1u);
    EXPECT_EQ(default_worker_count(0), 1u);
  }).join();
}

// A phase gets a worker for every full share of its work, and at least one, never more than
// the CPUs give.
TEST(Pool, WorkersFollowTheWorkUpToTheCpus) {
  const size_t cpus = default_worker_count(0);
  struct Case {
    size_t work, per_worker, expected;
  };
  for (const Case& c : {Case{0, 100, 1}, Case{99, 100, 1}, Case{100, 100, 1}, Case{250, 100, std::min<size_t>(2, cpus)},
                        Case{100 * cpus, 100, cpus}, Case{100 * cpus + 100, 100, cpus}, Case{SIZE_MAX, 1, cpus},
                        Case{5, 0, std::min<size_t>(5, cpus)}})
    EXPECT_EQ(pellam::support::workers_for(c.work, c.per_worker, 0), c.expected)
        << c.work << " by " << c.per_worker << " on " << cpus;
  EXPECT_EQ(pellam::support::workers_for(SIZE_MAX, 1, 1), default_worker_count(1));
}

// With one worker the items run on the calling thread: no thread is woken for them.
TEST(Pool, ParallelMapOnOneWorkerStaysOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<int> items(20);
  for (size_t workers : {size_t{0}, size_t{1}}) {
    const auto on = parallel_map(items, workers, [](const int&) { return std::this_thread::get_id(); });
    for (const auto& id : on) EXPECT_EQ(id, caller) << "workers " << workers;
  }
}

TEST(Pool, DestructorFinishesQueuedWork) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&done] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 50);
}

// A set of workers that ends leaves its threads to the next set: one run starts set after
// set, and fresh threads cost their stacks' mapping each time.
TEST(Pool, LaterWorkersRunOnTheThreadsOfEarlierOnes) {
  // Each job waits until all four workers hold one, so every worker is seen.
  auto kernel_ids = [](auto&& run) {
    std::mutex mu;
    std::condition_variable cv;
    std::set<pid_t> ids;
    run([&] {
      std::unique_lock<std::mutex> lock(mu);
      ids.insert(static_cast<pid_t>(::gettid()));
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return ids.size() >= 4; });
    });
    return ids;
  };
  auto by_map = [](auto note) {
    std::vector<int> items(64);
    parallel_map(items, 4, [&](const int&) {
      note();
      return 0;
    });
  };
  auto by_pool = [](auto note) {
    WorkerPool pool(4);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 64; ++i) jobs.push_back(pool.submit(note));
    for (auto& j : jobs) j.get();
  };
  const std::set<pid_t> first = kernel_ids(by_map);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& later : {kernel_ids(by_pool), kernel_ids(by_map), kernel_ids(by_pool)}) {
    EXPECT_EQ(later.size(), 4u);
    for (pid_t id : later) EXPECT_TRUE(first.count(id)) << id;
  }
}

// A forked child has none of the parent's waiting threads: its workers start afresh.
TEST(Pool, ForkedChildStartsItsOwnWorkers) {
  std::vector<int> items(16);
  parallel_map(items, 4, [](const int& i) { return i; });  // threads now wait in the parent
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a child waiting on threads it does not have ends by the alarm
    std::vector<int> in(16, 1);
    auto out = parallel_map(in, 4, [](const int& i) { return i + 1; });
    WorkerPool pool(2);
    const int got = pool.submit([] { return 7; }).get();
    ::_exit(out == std::vector<int>(16, 2) && got == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pool, ParallelMapKeepsInputOrder) {
  std::vector<int> items(200);
  for (int i = 0; i < 200; ++i) items[i] = i;
  for (size_t workers : {0, 1, 3, 16}) {
    auto out = parallel_map(items, workers, [](const int& v) {
      // Later items finish first so that completion order differs from input order.
      std::this_thread::sleep_for(std::chrono::microseconds((200 - v) * 10));
      return std::to_string(v * v);
    });
    ASSERT_EQ(out.size(), items.size());
    for (int i = 0; i < 200; ++i) EXPECT_EQ(out[i], std::to_string(i * i)) << "workers " << workers;
  }
  EXPECT_TRUE(parallel_map(std::vector<int>{}, 4, [](const int& v) { return v; }).empty());
}

TEST(Pool, ParallelMapRethrowsTheFirstFailureAfterAllFinish) {
  std::atomic<int> calls{0};
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7};
  try {
    parallel_map(items, 4, [&calls](const int& v) {
      ++calls;
      if (v == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw std::runtime_error("item 2");
      }
      if (v == 5) throw std::logic_error("item 5");
      return v;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 2");
  }
  EXPECT_EQ(calls.load(), 8);
}

TEST(Pool, ParallelMapFillsResultsOfEveryKind) {
  // Neighbouring bools share a byte in a vector<bool>; a type without a default value has no
  // empty slot to start from.
  struct Boxed {
    explicit Boxed(int v) : value(v) {}
    int value;
  };
  std::vector<int> items(5000);
  for (int i = 0; i < 5000; ++i) items[i] = i;
  auto odd = parallel_map(items, 8, [](const int& v) { return v % 2 == 1; });
  auto boxed = parallel_map(items, 8, [](const int& v) { return Boxed(v * 3); });
  ASSERT_EQ(odd.size(), items.size());
  ASSERT_EQ(boxed.size(), items.size());
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(odd[i], i % 2 == 1) << i;
    EXPECT_EQ(boxed[i].value, i * 3) << i;
  }
}

// One worker; the first item asks the host to stop and waits until the pool has seen it.
TEST(Pool, ParallelMapStopsStartingItemsOnceInterrupted) {
  struct Case {
    size_t items;
    bool first_throws;
    const char* expected;  // what parallel_map throws; nullptr: it returns every result
  };
  for (const Case& c : {Case{50, false, "interrupted"}, Case{50, true, "item 0"}, Case{1, false, nullptr}}) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::vector<int> items(c.items, 7);
    std::string thrown;
    {
      pellam::support::InterruptScope scope([&] { return stop.load(); });
      try {
        auto out = parallel_map(items, 1, [&](const int& v) {
          if (calls++ == 0) {
            stop = true;
            for (int waited = 0; !pellam::support::interrupt_requested(); ++waited) {
              if (waited == 10000) throw std::logic_error("the stop never reached the worker");
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (c.first_throws) throw std::runtime_error("item 0");
          }
          return v;
        });
        EXPECT_EQ(out.size(), c.items);
      } catch (const std::exception& e) {
        thrown = e.what();
      }
    }
    EXPECT_EQ(thrown, c.expected ? c.expected : "") << c.items << " items";
    EXPECT_EQ(calls.load(), 1) << c.items << " items";
  }
}

TEST(Pool, JobsInProcessesReportFailuresAndCrashes) {
  const std::string py = "/usr/bin/python3";
  auto outcomes = run_jobs_in_processes(
      {
          {py, "-c", "pass"},
          {py, "-c", "import sys; sys.stderr.write('bad input'); sys.exit(3)"},
          {py, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)"},
          {"pellam-no-such-worker"},
      },
      0);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].exit_code, 0);
  EXPECT_FALSE(outcomes[1].ok);
  EXPECT_EQ(outcomes[1].exit_code, 3);
  EXPECT_EQ(outcomes[1].err, "bad input");
  EXPECT_FALSE(outcomes[2].ok);
  EXPECT_EQ(outcomes[2].signal, SIGSEGV);
  EXPECT_FALSE(outcomes[3].ok);
  EXPECT_NE(outcomes[3].err.find("pellam-no-such-worker"), std::string::npos);
}

TEST(Pool, JobsInProcessesRespectTheWorkerLimit) {
  // Each job marks itself active, looks how many are active, and records that count.
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("support_pool_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* script =
      "import os, sys, time\n"
      "d, i = sys.argv[1], sys.argv[2]\n"
      "open(os.path.join(d, 'active-' + i), 'w').close()\n"
      "time.sleep(0.15)\n"
      "n = len([f for f in os.listdir(d) if f.startswith('active-')])\n"
      "open(os.path.join(d, 'seen-' + i), 'w').write(str(n))\n"
      "os.remove(os.path.join(d, 'active-' + i))\n";
  std::vector<std::vector<std::string>> jobs;
  for (int i = 0; i < 6; ++i) jobs.push_back({"/usr/bin/python3", "-c", script, dir.string(), std::to_string(i)});
  auto outcomes = run_jobs_in_processes(jobs, 2);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(outcomes[i].ok) << outcomes[i].err;
    std::ifstream seen(dir / ("seen-" + std::to_string(i)));
    int n = 0;
    seen >> n;
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 2) << "job " << i;
  }
  fs::remove_all(dir);
}
