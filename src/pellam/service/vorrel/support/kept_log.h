#pragma once
// Lines a thread logged while a KeepThreadLog was in force on it, formatted as the log's
// handler would have written them. Work on a thread of its own thus logs in one piece, at a
// fixed place of the run's log, whatever the threads' timing:
//   KeptLog kept;                                   // outlives the thread's work
//   { KeepThreadLog keep(kept); work(); }           // on the worker
//   kept.replay();                                  // later, where the lines belong
#include <string>
#include <vector>

namespace pellam::support {

class KeptLog {
 public:
  // Writes the lines to the log's stream (once) in the order they were logged.
  void replay();

 private:
  friend class KeepThreadLog;
  std::vector<std::string> lines_;
};
class KeepThreadLog {
 public:
  explicit KeepThreadLog(KeptLog& kept);
  ~KeepThreadLog();
  KeepThreadLog(const KeepThreadLog&) = delete;
  KeepThreadLog& operator=(const KeepThreadLog&) = delete;

 private:
  std::vector<std::string>* outer_;
};

}  // namespace pellam::support
