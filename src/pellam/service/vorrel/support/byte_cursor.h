#pragma once
// The one cursor over the bytes of a table, with LEB128 and a sticky error (as LLVM's
// DataExtractor::Cursor): a read that runs past the end or finds no string terminator
// records the error and the offset where it happened, moves to the end, and gives 0 (or
// ""); every later read fails the same way, so a parser reads on and checks ok() once.
// A parser that stops at the first fault checks after each read and words the error
// itself from error() and error_offset().
//
//   support::ByteCursor c(section, offset, section.size(), /*little_endian=*/true);
//   uint64_t length = c.uint(4), code = c.uleb();
//   if (!c.ok()) return std::nullopt;
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellam::support {

class ByteCursor {
 public:
  enum class Error : uint8_t { None, PastEnd, Unterminated, BadValue };

  // Reads data[pos, end); `end` beyond the data is cut to its size.
  ByteCursor(std::string_view data, size_t pos, size_t end, bool little_endian)
      : d_(data), pos_(pos), end_(end < data.size() ? end : data.size()), le_(little_endian) {}
  explicit ByteCursor(std::string_view data, bool little_endian = true)
      : ByteCursor(data, 0, data.size(), little_endian) {}

  size_t pos() const { return pos_; }
  size_t end() const { return end_; }
  // Bytes left before the end (0 once the position is past it).
  size_t left() const { return pos_ < end_ ? end_ - pos_ : 0; }
  bool done() const { return pos_ >= end_; }
  bool ok() const { return error_ == Error::None; }
  Error error() const { return error_; }
  // Where the first failed read started (for a LEB128 number: where its bytes ran out).
  size_t error_offset() const { return error_offset_; }

  // An unsigned number of n bytes (at most 8) in the cursor's byte order.
  uint64_t uint(size_t n) {
    if (!ok()) return 0;
    if (n > left()) return fail(Error::PastEnd, pos_);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t b = static_cast<unsigned char>(d_[pos_ + i]);
      v |= le_ ? b << (8 * i) : b << (8 * (n - 1 - i));
    }
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
  int8_t s8() { return static_cast<int8_t>(uint(1)); }

  // Unsigned and signed LEB128; bits beyond 64 are dropped.
  uint64_t uleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    while (ok()) {
      if (pos_ >= end_) return fail(Error::PastEnd, pos_);
      const uint8_t b = static_cast<uint8_t>(d_[pos_++]);
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
    return 0;
  }
  int64_t sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    while (ok()) {
      if (pos_ >= end_) return static_cast<int64_t>(fail(Error::PastEnd, pos_));
      const uint8_t b = static_cast<uint8_t>(d_[pos_++]);
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(v);
      }
    }
    return 0;
  }

  // The text up to the next NUL, which is passed over.
  std::string_view cstr() {
    if (!ok()) return {};
    const size_t z = pos_ < end_ ? d_.substr(0, end_).find('\0', pos_) : std::string_view::npos;
    if (z == std::string_view::npos) {
      fail(Error::Unterminated, pos_);
      return {};
    }
    const std::string_view s = d_.substr(pos_, z - pos_);
    pos_ = z + 1;
    return s;
  }
  void skip(uint64_t n) {
    if (!ok()) return;
    if (n > left()) {
      fail(Error::PastEnd, pos_);
      return;
    }
    pos_ += n;
  }
  // The parser met a value it cannot read here (an unknown encoding): the cursor fails at
  // its position as a read past the end would.
  void reject() { fail(Error::BadValue, pos_); }
  // Moves to p; past the end it fails as a read there would.
  void seek(size_t p) {
    if (!ok()) return;
    if (p > end_) {
      fail(Error::PastEnd, p);
      return;
    }
    pos_ = p;
  }

 private:
  uint64_t fail(Error e, size_t at) {
    if (ok()) {
      error_ = e;
      error_offset_ = at;
    }
    pos_ = end_;
    return 0;
  }

  std::string_view d_;
  size_t pos_;
  size_t end_;
  bool le_;
  Error error_ = Error::None;
  size_t error_offset_ = 0;
};

}  // namespace pellam::support
