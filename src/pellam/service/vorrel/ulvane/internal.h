#pragma once
// Pieces the sub-commands share.
#include <memory>
#include <string>

#include "pellam/service/vorrel/support/interrupt.h"

namespace pellam::ulvane::detail {

// A fresh directory in the system's place for temporary files, removed with everything in it
// when the scope ends, however it ends (a program stopped by a signal too).
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<support::InterruptCleanup> cleanup_;
};

// The guard of a sub-command's steps, called inside a catch block: a VorrelException passes
// unchanged, anything else becomes VorrelException(INTERNAL_ERROR, prefix + its text).
[[noreturn]] void rethrow_guarded(const std::string& prefix);

}  // namespace pellam::ulvane::detail
