/*
 * Tells whether a path exists, is a regular file or is a directory by asking stat, which follows
 * symbolic links, so a dangling link counts as absent.
 */
#include "pellam/service/vorrel/drisket/local_path.h"

#include <sys/stat.h>

namespace pellam::drisket::local {

bool exists(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool is_file(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace pellam::drisket::local
