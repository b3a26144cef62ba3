#pragma once
#include <string>

#include "common/test_util.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"

namespace pettrice_test {

using pellam::test::Chdir;
using pellam::test::file_exists;
using pellam::test::read_file;
using pellam::test::write_file;

// A fresh directory under /tmp, removed with its contents at the end of the scope.
struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("pettrice-test") {}
};

// Collects the log output of the scope (the "pettrice" logger at the given level).
struct LogCapture : pellam::test::LogCapture {
  explicit LogCapture(const std::string& level = "INFO") : pellam::test::LogCapture("pettrice", level) {}
};

std::string fixture(const std::string& name);  // tests/fixtures/cuda/<name>
// The stand-ins of tools/ as the analyser's tools.
pellam::pettrice::ToolPaths standin_tools();

// Writes an executable Python script and returns its path.
std::string write_script(const std::string& path, const std::string& body);

}  // namespace pettrice_test
