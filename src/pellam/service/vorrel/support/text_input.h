#pragma once
// Reading an input file that may be gzip-compressed: the writers' "compress" options
// produce gzip files, and a reader should take either without being told which.
#include <cstdio>
#include <istream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace pellam::support {

// A file that could not be opened; the message names it and the system's reason.
struct InputOpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Damaged or cut-off compressed data. Raised from the read that meets it.
struct InputDataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whether the first bytes of a file are the gzip magic 1f 8b.
bool is_gzip_file(const std::string& path);

// A binary input stream over a file: plain bytes pass through; a gzip file (recognised
// by its magic, whatever its name) is inflated piece by piece as the stream is read, so
// the whole file is never held in memory. Concatenated gzip members read as one stream.
// Damaged data throws InputDataError out of the read that meets it.
class InputFile : public std::istream {
 public:
  // Throws InputOpenError when the file cannot be opened.
  explicit InputFile(const std::string& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buf_;
};

}  // namespace pellam::support
