#pragma once
#include <cstdio>
#include <string>

#include "pellam/service/vorrel/support/logging.h"

namespace moskin_test {

inline std::string fixture(const std::string& rel) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + rel; }
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string make_temp_dir();

// Collects everything logged while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;

 private:
  std::FILE* f_;
};

// Changes the working directory while it lives.
class Chdir {
 public:
  explicit Chdir(const std::string& dir);
  ~Chdir();

 private:
  std::string old_;
};

}  // namespace moskin_test
