#pragma once
// Child processes: an argument vector only, never a shell.
#include <string>
#include <utility>
#include <vector>

namespace pellam::support {

struct ProcessOptions {
  std::string cwd;                                       // empty: inherit
  double timeout_seconds = 0;                            // <= 0: no limit
  std::string stdin_data;                                // fed to the child's stdin, which is then closed
  std::vector<std::pair<std::string, std::string>> env;  // added to / overriding ours
};

struct ProcessResult {
  int exit_code = -1;      // exit status; -signal when killed by a signal
  int signal = 0;          // terminating signal, 0 if it exited
  bool timed_out = false;  // killed because the timeout passed
  bool started = false;    // false: the program could not be run (err says why)
  int start_error = 0;     // when not started, the errno that says why (ENOENT: no such program)
  std::string out;
  std::string err;
  bool ok() const { return started && exit_code == 0 && signal == 0 && !timed_out; }
};

// argv[0] without '/' is searched on PATH; with a '/', it is used as given (relative to
// cwd when set). Both pipes are drained while stdin is fed.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Absolute path of an executable found on PATH (or `name` itself if it has a '/' and is
// executable), or "".
std::string find_program(const std::string& name);

}  // namespace pellam::support
