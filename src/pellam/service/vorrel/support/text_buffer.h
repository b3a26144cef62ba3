#pragma once
// Text written in place and handed on whole, for output built a row at a time.
//
//   TextBuffer out(64 << 10);
//   char* at = out.extend(row_size);  // room for the row, not yet written
//   ...write row_size characters at `at`...
//   sink.write(out.view());
//   out.clear();                      // the room stays, for the next rows
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace pellam::support {

// Like the std::string it replaces for output text, with two differences that matter when
// gigabytes pass through: room added is left unwritten until the caller writes it
// (std::string::resize writes every character first, a tenth of the work of writing a
// large file of rows in place), and clear() keeps the room, so a buffer used again writes
// into pages it has touched already instead of fresh ones the kernel zeroes.
class TextBuffer {
 public:
  TextBuffer() = default;
  explicit TextBuffer(size_t capacity) { reserve(capacity); }
  TextBuffer(TextBuffer&& other) noexcept
      : chars_(std::move(other.chars_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    chars_ = std::move(other.chars_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  const char* data() const { return chars_.get(); }
  char* data() { return chars_.get(); }
  std::string_view view() const { return {chars_.get(), size_}; }

  // Forgets the text, keeping the room.
  void clear() { size_ = 0; }
  // Keeps the first `size` characters (no more than the text holds): the end of room taken
  // by extend() that was not written.
  void truncate(size_t size) { size_ = size; }
  void reserve(size_t capacity) {
    if (capacity > capacity_) move_to(capacity);
  }

  // `count` characters more at the end, left unwritten: the caller writes each of them
  // before the text is read. The pointer holds until the next call that adds.
  char* extend(size_t count) {
    if (capacity_ - size_ < count) [[unlikely]]
      grow(count);
    char* at = chars_.get() + size_;
    size_ += count;
    return at;
  }
  void append(std::string_view text) {
    // An empty view may point nowhere, which memcpy must not be given.
    if (!text.empty()) std::memcpy(extend(text.size()), text.data(), text.size());
  }
  void append(const char* begin, const char* end) { append(std::string_view(begin, static_cast<size_t>(end - begin))); }
  TextBuffer& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  TextBuffer& operator+=(char c) {
    *extend(1) = c;
    return *this;
  }

 private:
  // Room for `count` more characters, at least twice the room there was. Out of line, so
  // that extend() is small enough to be inlined where rows are written.
  void grow(size_t count);
  void move_to(size_t capacity);

  std::unique_ptr<char[]> chars_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace pellam::support
