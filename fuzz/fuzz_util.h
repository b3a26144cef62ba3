#pragma once
// Shared by the fuzz targets: a private scratch file for readers that take a path, silence
// for the loggers (a finding is a crash, a sanitizer report, a hang, a memory blow-up or a
// failure the reader does not document for bad input, never a message), and the catch of
// the documented failures.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::fuzz {

// A directory of this process's own; caches and scratch files go there. In memory where the
// system has a tmpfs (/dev/shm): an input costs no disk write. Never destroyed: the exit
// handler that removes the directory runs after static destructors would.
inline const std::string& scratch_dir() {
  static const std::string* dir = [] {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    auto* d = new std::string((base / ("pellam-fuzz-" + std::to_string(::getpid()))).string());
    std::filesystem::create_directories(*d);
    ::setenv("XDG_CACHE_HOME", (*d + "/cache").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return *dir;
}

// Writes the input to the scratch file `name` and returns its path.
inline std::string write_input(const uint8_t* data, size_t size, const std::string& name = "input") {
  std::string path = scratch_dir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// The project's loggers keep their own threshold apart from spdlog's global one, and a
// library may raise its own logger's level (moskin does on first use), so the shared sink
// goes to the null device as well.
inline void quiet() {
  spdlog::set_level(spdlog::level::off);
  pellam::support::set_root_level(spdlog::level::off);
  static std::FILE* null_device = std::fopen("/dev/null", "w");
  if (null_device) pellam::support::set_log_stream(null_device);
}

// Runs `read`, ending it quietly on a failure of the listed types: those its reader documents
// for bad input. Any other failure (std::out_of_range, std::length_error, std::bad_alloc, ...)
// is a fault of the reader; it escapes, and libFuzzer reports the uncaught exception.
//   fuzz::tolerate<support::ElfError>([&] { (void)elf->symtab(); });
template <class Read>
void tolerate(Read&& read) {
  read();
}
template <class Documented, class... More, class Read>
void tolerate(Read&& read) {
  try {
    tolerate<More...>(read);
  } catch (const Documented&) {
  }
}

inline std::string_view view(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Text lines, each keeping its "\n" as the map readers expect.
inline std::vector<std::string> lines_with_ends(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t n = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

}  // namespace pellam::fuzz
