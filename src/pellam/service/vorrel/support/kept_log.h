#pragma once
// Lines a thread logged while a KeepThreadLog was in force on it, formatted as the log's
// handler would have written them. Work on a thread of its own thus logs in one piece, at a
// fixed place of the run's log, whatever the threads' timing:
//   KeptLog kept;                                   // outlives the thread's work
//   { KeepThreadLog keep(kept); work(); }           // on the worker
//   kept.replay();                                  // later, where the lines belong
#include <vector>

namespace spdlog::details {
class log_msg_buffer;
}

namespace pellam::support {

class KeptLog {
 public:
  KeptLog();
  ~KeptLog();
  // Writes the lines to the log's stream (once) in the order they were logged, each with the
  // time it is written at, so that the log stays in time order.
  void replay();

 private:
  friend class KeepThreadLog;
  std::vector<spdlog::details::log_msg_buffer> lines_;
};
class KeepThreadLog {
 public:
  explicit KeepThreadLog(KeptLog& kept);
  ~KeepThreadLog();
  KeepThreadLog(const KeepThreadLog&) = delete;
  KeepThreadLog& operator=(const KeepThreadLog&) = delete;

 private:
  std::vector<spdlog::details::log_msg_buffer>* outer_;
};

}  // namespace pellam::support
