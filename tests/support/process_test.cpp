/*
 * Runs real child processes and checks what the caller gets back: captured output, exit status or
 * signal, and whether the child started or timed out. The tests go from pipe traffic and plain
 * results to timeouts and stops, then to failed starts and to what a child inherits. They need a
 * Unix system with sh, the usual small tools and Python at a fixed path. Results come back in the
 * returned record, except for a requested stop, which arrives as an exception.
 */
#include "pellam/service/vorrel/support/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "pellam/service/vorrel/support/interrupt.h"

using pellam::support::find_program;
using pellam::support::ProcessOptions;
using pellam::support::run_process;

namespace {
const std::string kPython = "/usr/bin/python3";
}

TEST(Process, DrainsBothPipesWhileFeedingStdin) {
  // The child fills stderr before it reads any input, then echoes its input: a parent that
  // writes all input first, or reads one pipe at a time, blocks forever.
  const size_t n = 6 << 20;
  ProcessOptions opt;
  opt.stdin_data.assign(n, 'i');
  // A distinct tail, so that input cut short or reordered near its end shows in the comparison.
  opt.stdin_data += "end";
  auto r = run_process({kPython, "-c",
                        "import sys\n"
                        "sys.stderr.buffer.write(b'e' * " +
                            std::to_string(n) +
                            ")\n"
                            "sys.stderr.flush()\n"
                            "data = sys.stdin.buffer.read()\n"
                            "sys.stdout.buffer.write(data)\n"},
                       opt);
  // On failure only the start of stderr is printed, as it may hold megabytes of filler.
  ASSERT_TRUE(r.ok()) << r.err.substr(0, 500);
  EXPECT_EQ(r.out, opt.stdin_data);
  EXPECT_EQ(r.err, std::string(n, 'e'));
}

TEST(Process, ExitStatusIsReported) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // printf reuses its format for each remaining argument, so every argument comes out followed by
  // a bar. "a b" staying in one piece shows that no word splitting took place.
  auto r = run_process({"printf", "%s|", "a b", "$HOME", "*", "; ls"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "a b|$HOME|*|; ls|");
}

TEST(Process, TimeoutKillsTheChild) {
  ProcessOptions opt;
  opt.timeout_seconds = 0.3;
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sleep", "30"}, opt);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.ok());
  // Far above the 0.3 s limit to allow for a slow machine, yet well below the 30 s the child would
  // sleep.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Process, TimeoutHoldsAfterTheChildClosesItsPipes) {
  ProcessOptions opt;
  opt.timeout_seconds = 0.3;
  // exec with redirections alone closes the shell's own three streams. The parent then sees end of
  // file at once while the child lives on, so the time limit must also cover the wait for its
  // exit.
  auto r = run_process({"sh", "-c", "exec <&- >&- 2>&-; sleep 30"}, opt);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

// A stop asked for while a child runs (or, pipes closed, is still waited for) kills it and
// ends the call: the child must not keep the caller waiting or outlive it.
TEST(Process, AStopKillsTheChildAndEndsTheCall) {
  for (const std::string script : {"sleep 600", "exec <&- >&- 2>&-; sleep 600"}) {
    std::atomic<bool> stop{false};
    // Declared after the flag it reads, so it is destroyed first and the check never sees a dead
    // flag.
    pellam::support::InterruptScope scope([&] { return stop.load(); });
    std::thread asker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
    });
    // The scope's check runs on this thread: the call itself asks while it waits.
    EXPECT_THROW(run_process({"sh", "-c", "echo $$ >&2; " + script}), pellam::support::Interrupted) << script;
    // EXPECT_THROW lets the test go on after a failure, so this join is reached either way.
    // Leaving the block with the thread still joinable would end the whole program.
    asker.join();
  }
}

TEST(Process, FastChildIsNotTimedOut) {
  ProcessOptions opt;
  opt.timeout_seconds = 30;
  auto r = run_process({"true"}, opt);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, TerminatingSignalIsReported) {
  // The child dies of its own signal, so a signal is reported without the timeout mark, unlike a
  // child killed at its limit.
  auto r = run_process({kPython, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGSEGV)"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
}

TEST(Process, MissingProgramIsNotStarted) {
  // One bare name, to be looked up, and one with slashes, which names its file directly.
  for (std::string name : {"pellam-no-such-program", "/nonexistent/dir/tool"}) {
    auto r = run_process({name, "x"});
    EXPECT_FALSE(r.started) << name;
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
  EXPECT_FALSE(run_process({}).started);
}

TEST(Process, WorkingDirectoryAndEnvironment) {
  ProcessOptions opt;
  opt.cwd = "/usr";
  opt.env = {{"PELLAM_PROCESS_TEST", "value with spaces"}, {"HOME", "/nowhere"}};
  auto r = run_process({"sh", "-c", "pwd; echo \"$PELLAM_PROCESS_TEST\"; echo \"$HOME\""}, opt);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "/usr\nvalue with spaces\n/nowhere\n");

  // The program is one that exists, so the failure can only come from the directory, and the
  // message must name it.
  opt.cwd = "/nonexistent/dir";
  r = run_process({"true"}, opt);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.find("/nonexistent/dir"), std::string::npos) << r.err;
}

TEST(Process, PathGivenForTheChildIsSearched) {
  ProcessOptions opt;
  // Other tests here start the same program by its bare name, so this failure shows that the
  // lookup follows the PATH set for the child.
  opt.env = {{"PATH", "/nonexistent"}};
  EXPECT_FALSE(run_process({"true"}, opt).started);
}

TEST(Process, OnlyStandardStreamsAreInherited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  // The child is told the descriptor's number and calls fstat on it. A closed descriptor raises
  // OSError and gives status 7; an inherited one would give 0.
  auto r =
      run_process({kPython, "-c", "import os, sys\ntry:\n os.fstat(int(sys.argv[1]))\nexcept OSError:\n sys.exit(7)",
                   std::to_string(fds[1])});
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(r.exit_code, 7) << r.err;
}

TEST(Process, ChildIgnoringItsInputDoesNotHurtTheParent) {
  ProcessOptions opt;
  // More than a pipe holds by default, so the parent is still writing when the child exits. The
  // broken pipe must neither kill the parent by SIGPIPE nor count as a failure of the run.
  opt.stdin_data.assign(8 << 20, 'x');
  auto r = run_process({"true"}, opt);
  EXPECT_TRUE(r.ok()) << r.err;
}

TEST(Process, FindProgramSearchesPath) {
  std::string sh = find_program("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(find_program("pellam-no-such-program"), "");
  // A path with a slash comes back unchanged.
  EXPECT_EQ(find_program(kPython), kPython);
}
