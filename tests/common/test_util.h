#pragma once
// Helpers shared by the C++ test suites: files, temporary directories, working directory
// and log capture. Header-only so that each suite includes it with no extra source.
#include <spdlog/sinks/ostream_sink.h>
#include <elf.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::test {

// A committed fixture: fixture("cortexm/app.elf") is tests/fixtures/cortexm/app.elf.
inline std::string fixture(const std::string& rel) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + rel; }

// A fixture the build makes from its description: built_fixture("tricore_app.elf").
inline std::string built_fixture(const std::string& name) {
  return std::string(PELLAM_BUILD_DIR) + "/fixtures/" + name;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// The bytes of the little-endian ELF at `path` (Ehdr and Shdr: the types of its class) with the
// header of its first section `name` changed by edit(header, bytes).
template <class Ehdr, class Shdr, class Edit>
std::string with_section_header(const std::string& path, const std::string& name, Edit edit) {
  std::string bytes = read_file(path);
  Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  auto header = [&](size_t i) { return bytes.data() + eh.e_shoff + i * eh.e_shentsize; };
  Shdr names;
  std::memcpy(&names, header(eh.e_shstrndx), sizeof names);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    std::memcpy(&sh, header(i), sizeof sh);
    if (bytes.compare(names.sh_offset + sh.sh_name, name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
    edit(sh, bytes);
    std::memcpy(header(i), &sh, sizeof sh);
    break;
  }
  return bytes;
}

// A 64-bit ELF's bytes whose section `name` lies past the file's end.
inline std::string section_moved_outside(const std::string& path, const std::string& name) {
  return with_section_header<Elf64_Ehdr, Elf64_Shdr>(
      path, name, [](Elf64_Shdr& sh, const std::string& bytes) { sh.sh_offset = bytes.size() + 0x10000; });
}

// A fresh directory <prefix>-XXXXXX, removed with its contents at the end of the scope.
struct TempDir {
  // Under $TMPDIR when it is set (else /tmp), as the code under test and Python's tempfile
  // place theirs; or under `parent`.
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // Writes a file of the directory and gives its path.
  std::string file(const std::string& name, const std::string& content) const {
    std::ofstream(*this / name, std::ios::binary) << content;
    return *this / name;
  }

  std::string path;
};

// Changes the working directory while it lives.
class Chdir {
 public:
  explicit Chdir(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    if (chdir(dir.c_str()) != 0) std::abort();
  }
  ~Chdir() { (void)!chdir(old_.c_str()); }
  Chdir(const Chdir&) = delete;
  Chdir& operator=(const Chdir&) = delete;

 private:
  std::string old_;
};

// Collects everything the support logging writes while it lives; given a logger name, also
// sets that logger to level for the scope.
class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) {
    pellam::support::configure_logging();
    pellam::support::set_log_stream(f_);
  }
  LogCapture(std::string logger, const std::string& level) : f_(std::tmpfile()), logger_(std::move(logger)) {
    pellam::support::configure_logging();
    pellam::support::set_logger_level(logger_, level);
    pellam::support::set_log_stream(f_);
  }
  ~LogCapture() {
    pellam::support::set_log_stream(nullptr);
    if (!logger_.empty()) pellam::support::reset_logger_level(logger_);
    std::fclose(f_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::fflush(f_);
    long end = std::ftell(f_);
    std::string out(static_cast<size_t>(end), '\0');
    std::rewind(f_);
    size_t n = std::fread(out.data(), 1, out.size(), f_);
    out.resize(n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
  std::string logger_;
};

// A logger of its own, to hand to an operation, whose lines ("level|message") the test reads.
struct CapturedLog {
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l|%v");
    logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
  }
  // Every line, or only those of one level (without the "level|" prefix).
  std::vector<std::string> lines(const std::string& level = "") const {
    std::vector<std::string> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);)
      if (level.empty() || l.rfind(level + "|", 0) == 0) v.push_back(level.empty() ? l : l.substr(level.size() + 1));
    return v;
  }
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
};

// Sets (value) or removes (nullptr) an environment variable for a scope, then puts back
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    if (old) saved_ = old;
    had_ = old != nullptr;
    value ? (void)::setenv(name_.c_str(), value, 1) : (void)::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { had_ ? (void)::setenv(name_.c_str(), saved_.c_str(), 1) : (void)::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, saved_;
  bool had_ = false;
};

}  // namespace pellam::test
