#pragma once
// Progress bar for long loops. It draws on stderr only when stderr is a terminal, so that
// logs, pipes and tests stay clean; advance() may be called from any thread.
//
//   ProgressBar bar("functions", items.size(), show_progress);
//   pool.run(items, [&](auto& it) { work(it); bar.advance(); });
//   bar.finish();
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace pellam::support {

// True when stderr is a terminal.
bool stderr_is_terminal();

struct ProgressOptions {
  std::FILE* stream = nullptr;                  // nullptr: stderr
  std::optional<bool> force;                    // overrides the terminal test (tests)
  int width = 0;                                // line width; 0: $COLUMNS or 80
  std::chrono::milliseconds min_interval{100};  // redraw at most this often (except at the end)
};

class ProgressBar {
 public:
  // enabled=false (the caller's "show progress" switch off) never draws.
  ProgressBar(std::string description, std::size_t total, bool enabled = true, ProgressOptions opts = {});
  ~ProgressBar();  // finish()
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void advance(std::size_t n = 1);
  void set_total(std::size_t total);
  // Draws the final state and ends the line; later calls do nothing.
  void finish();

  bool active() const { return active_; }
  std::size_t done() const;
  std::size_t total() const;

  // One rendered line (no carriage return): "desc  45%|#####     | 45/100 [00:03]".
  static std::string render(const std::string& description, std::size_t done, std::size_t total, double elapsed_seconds,
                            int width);

 private:
  void draw_locked(bool final);

  std::string description_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool active_;
  bool finished_ = false;
  ProgressOptions opts_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  mutable std::mutex mu_;
};

}  // namespace pellam::support
