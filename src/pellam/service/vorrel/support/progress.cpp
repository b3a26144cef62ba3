/*
 * Keeps a count of finished work and redraws it as one text line in place. The constructor decides
 * once whether anything is drawn; counting goes on either way. Draws come from construction,
 * advance() and finish(), all under one mutex that guards the counts and the stream output. The
 * first finish(), explicit or from the destructor, freezes the count and ends the line.
 */
#include "pellam/service/vorrel/support/progress.h"

#include "pellam/service/vorrel/support/interrupt.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace pellam::support {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {
// A COLUMNS value that atoi reads as zero or less, such as text, falls through to the window size,
// then to 80.
int terminal_width(std::FILE* stream) {
  if (const char* c = std::getenv("COLUMNS")) {
    int v = std::atoi(c);
    if (v > 0) return v;
  }
  struct winsize ws {};
  if (ioctl(::fileno(stream), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}
}  // namespace

ProgressBar::ProgressBar(std::string description, std::size_t total, bool enabled, ProgressOptions opts)
    : description_(std::move(description)), total_(total), opts_(opts) {
  if (!opts_.stream) opts_.stream = stderr;
  bool terminal = opts_.force.has_value() ? *opts_.force : ::isatty(::fileno(opts_.stream)) == 1;
  active_ = enabled && terminal;
  start_ = last_draw_ = std::chrono::steady_clock::now();
  if (active_) {
    std::lock_guard<std::mutex> lock(mu_);
    draw_locked(false);
  }
}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::advance(std::size_t n) {
  check_interrupt();  // a loop with a progress bar is a long one: Interrupted ends it here
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  done_ += n;
  if (!active_) return;
  auto now = std::chrono::steady_clock::now();
  // Once the total is reached the interval no longer holds back a draw; with a total of 0 only the
  // interval counts.
  if (now - last_draw_ >= opts_.min_interval || (total_ && done_ >= total_)) draw_locked(false);
}

void ProgressBar::set_total(std::size_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  total_ = total;
}

void ProgressBar::finish() {
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (active_) draw_locked(true);
}

std::size_t ProgressBar::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

std::size_t ProgressBar::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

std::string ProgressBar::render(const std::string& description, std::size_t done, std::size_t total,
                                double elapsed_seconds, int width) {
  long secs = static_cast<long>(elapsed_seconds);
  std::string tail = fmt::format(" {}/{} [{:02d}:{:02d}]", done, total, secs / 60, secs % 60);
  // Capped so that overshoot cannot push the bar past 100%, while the tail still shows the raw
  // count.
  std::size_t shown = total ? std::min(done, total) : 0;
  int percent = total ? static_cast<int>(shown * 100 / total) : 0;
  std::string head = (description.empty() ? "" : description + " ") + fmt::format("{:3d}%", percent);
  // For "desc", 45/100, 3 seconds and width 40: head 9, tail 15 and two bars leave 14 cells, 6 of
  // them filled.
  int bar = width - static_cast<int>(head.size() + tail.size()) - 2;
  if (bar < 10) bar = 10;
  int filled = total ? static_cast<int>(shown * static_cast<std::size_t>(bar) / total) : 0;
  return head + "|" + std::string(filled, '#') + std::string(bar - filled, ' ') + "|" + tail;
}

// The caller must hold mu_.
void ProgressBar::draw_locked(bool final) {
  auto now = std::chrono::steady_clock::now();
  last_draw_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  int width = opts_.width > 0 ? opts_.width : terminal_width(opts_.stream);
  // One column stays free, since a line that wraps could not be overwritten by the next carriage
  // return.
  std::string line = "\r" + render(description_, done_, total_, elapsed, width - 1);
  if (final) line += "\n";
  std::fputs(line.c_str(), opts_.stream);
  std::fflush(opts_.stream);
}

}  // namespace pellam::support
