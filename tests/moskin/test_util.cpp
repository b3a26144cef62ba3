/*
 * Gives the tests whole-file reading and writing, temporary directories, log capture and a scoped
 * change of working directory. LogCapture and Chdir alter process-wide state until their
 * destructors run.
 */
#include "test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace moskin_test {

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

std::string make_temp_dir() {
  char tmpl[] = "/tmp/moskin-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

LogCapture::LogCapture() : f_(std::tmpfile()) {
  pellam::support::configure_logging();
  pellam::support::set_log_stream(f_);
}
LogCapture::~LogCapture() {
  // The logger must let go of the stream before it is closed.
  pellam::support::set_log_stream(nullptr);
  std::fclose(f_);
}
std::string LogCapture::text() const {
  std::fflush(f_);
  long end = std::ftell(f_);
  std::string out(static_cast<size_t>(end), '\0');
  std::rewind(f_);
  size_t n = std::fread(out.data(), 1, out.size(), f_);
  out.resize(n);
  // Later log lines append from here, and the next call reads the full length with ftell.
  std::fseek(f_, 0, SEEK_END);
  return out;
}

Chdir::Chdir(const std::string& dir) {
  char buf[4096];
  old_ = getcwd(buf, sizeof buf) ? buf : "/";
  if (chdir(dir.c_str()) != 0) std::abort();
}
Chdir::~Chdir() { (void)!chdir(old_.c_str()); }

}  // namespace moskin_test
