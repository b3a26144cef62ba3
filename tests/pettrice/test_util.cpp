#include "test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellam/service/vorrel/support/logging.h"

namespace pettrice_test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
  char tmpl[] = "/tmp/pettrice-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (!d) std::abort();
  path_ = d;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(const std::string& level) : f_(std::tmpfile()) {
  pellam::support::configure_logging();
  pellam::support::set_logger_level("pettrice", level);
  pellam::support::set_log_stream(f_);
}

LogCapture::~LogCapture() {
  pellam::support::set_log_stream(nullptr);
  pellam::support::reset_logger_level("pettrice");
  std::fclose(f_);
}

std::string LogCapture::text() const {
  std::fflush(f_);
  long end = std::ftell(f_);
  std::string out(static_cast<size_t>(end), '\0');
  std::rewind(f_);
  size_t n = std::fread(out.data(), 1, out.size(), f_);
  out.resize(n);
  std::fseek(f_, 0, SEEK_END);
  return out;
}

Chdir::Chdir(const std::string& dir) {
  char buf[4096];
  old_ = getcwd(buf, sizeof buf) ? buf : "/";
  if (chdir(dir.c_str()) != 0) std::abort();
}

Chdir::~Chdir() { (void)!chdir(old_.c_str()); }

std::string fixture(const std::string& name) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cuda/" + name; }

pellam::pettrice::ToolPaths standin_tools() {
  std::string tools = std::string(PELLAM_SOURCE_DIR) + "/tools/";
  return {tools + "cufilt-standin", tools + "cuobjdump-standin", tools + "nvdisasm-standin"};
}

std::string write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/usr/bin/python3\nimport os, sys\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace pettrice_test
