#pragma once
#include <cstdio>
#include <string>

#include "pellam/service/vorrel/pettrice/pettrice.h"

namespace pettrice_test {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// A fresh directory under /tmp, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects the log output of the scope (the "pettrice" logger at the given level).
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "INFO");
  ~LogCapture();
  std::string text() const;

 private:
  std::FILE* f_;
};

class Chdir {
 public:
  explicit Chdir(const std::string& dir);
  ~Chdir();

 private:
  std::string old_;
};

std::string fixture(const std::string& name);  // tests/fixtures/cuda/<name>
// The stand-ins of tools/ as the analyser's tools.
pellam::pettrice::ToolPaths standin_tools();

// Writes an executable Python script and returns its path.
std::string write_script(const std::string& path, const std::string& body);

}  // namespace pettrice_test
