#pragma once
// The stream buffer of the kit's output streams (FileStream, StdoutStream): bytes gathered in
// 64 KiB and handed to a writer; what the writer throws leaves through the stream, whose
// badbit exceptions the stream owner turns on.
#include <functional>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::support {

class ChunkBuffer : public std::streambuf {
 public:
  explicit ChunkBuffer(std::function<void(std::string_view)> write) : write_(std::move(write)), area_(1 << 16) {
    setp(area_.data(), area_.data() + area_.size());
  }

  // Hands the gathered bytes to the writer.
  void drain() {
    if (pptr() == pbase()) return;
    write_(std::string_view(pbase(), static_cast<size_t>(pptr() - pbase())));
    setp(area_.data(), area_.data() + area_.size());
  }

 protected:
  int_type overflow(int_type ch) override {
    drain();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  std::function<void(std::string_view)> write_;
  std::vector<char> area_;
};

}  // namespace pellam::support
