/*
 * Checks the progress bar in two ways: the pure rendering of one line from given numbers, and what
 * a live bar writes to a temporary file standing in for the terminal. Live bars sit in an inner
 * block so that they are destroyed before the file is read back.
 */
#include "pellam/service/vorrel/support/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace pellam::support {
namespace {

std::string read_all(std::FILE* f) {
  // Pushes out buffered writes before the stream turns from writing to reading.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(Progress, RenderedLine) {
  // The text around the bar takes 31 of the 50 columns, leaving 19; 45% of 19 is 8.55, drawn as 8
  // marks. The 3.9 seconds are cut to 00:03, not rounded.
  EXPECT_EQ(ProgressBar::render("functions", 45, 100, 3.9, 50), "functions  45%|########           | 45/100 [00:03]");
  EXPECT_EQ(ProgressBar::render("", 0, 0, 75, 20), "  0%|          | 0/0 [01:15]");  // bar never below 10
  EXPECT_EQ(ProgressBar::render("x", 7, 5, 0, 30), "x 100%|##########| 7/5 [00:00]");
}

TEST(Progress, SilentWhenNotATerminalOrDisabled) {
  // A temporary file is no terminal, so the first pair stays silent for want of force. The second
  // shows that force does not override a disabled bar.
  for (auto [enabled, force] : {std::pair{true, false}, std::pair{false, true}}) {
    std::FILE* f = std::tmpfile();
    {
      ProgressOptions o;
      o.stream = f;
      o.force = force;
      ProgressBar bar("quiet", 3, enabled, o);
      EXPECT_FALSE(bar.active());
      bar.advance(3);
      EXPECT_EQ(bar.done(), 3u);  // still counts
    }
    EXPECT_EQ(read_all(f), "");
    std::fclose(f);
  }
}

TEST(Progress, ThreadsAdvanceToTheTotalAndTheLineEnds) {
  std::FILE* f = std::tmpfile();
  {
    ProgressOptions o;
    o.stream = f;
    o.force = true;
    o.width = 41;
    ProgressBar bar("work", 4000, true, o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) bar.advance();
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bar.done(), 4000u);
    bar.finish();
    bar.finish();  // once only
  }
  std::string text = read_all(f);
  std::fclose(f);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line, redrawn in place
  auto last = text.substr(text.rfind('\r') + 1);
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(last.rfind("work 100%|", 0), 0u) << last;
  // The last digit of the seconds is left open, so a run of up to nine seconds passes.
  EXPECT_NE(last.find("| 4000/4000 [00:0"), std::string::npos) << last;
}

}  // namespace
}  // namespace pellam::support
