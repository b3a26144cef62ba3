#pragma once
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellam::support {

// Raised for any failed file or stream operation; the message names the path.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Byte output stream. Writers produce text through a Sink so that the same code can
// write a local file, a gzip stream or an in-memory string.
class Sink {
 public:
  virtual ~Sink();
  virtual void write(std::string_view data) = 0;
  // Flushes everything written so far; idempotent; throws IoError.
  virtual void close() = 0;
};

// Buffered local file (created or truncated). Throws IoError naming the path.
std::unique_ptr<Sink> open_file_sink(const std::string& path, size_t buffer = 16 << 20);

// gzip stream written into `inner`; close() finishes the stream and closes `inner`.
std::unique_ptr<Sink> make_gzip_sink(std::unique_ptr<Sink> inner);

// Collects everything in memory.
class StringSink : public Sink {
 public:
  std::string data;
  void write(std::string_view d) override { data.append(d); }
  void close() override {}
};

}  // namespace pellam::support
