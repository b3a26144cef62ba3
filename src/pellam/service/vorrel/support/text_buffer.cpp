/*
 * Moves the text into a larger block once an addition no longer fits, at least doubling it so that
 * repeated additions stay cheap.
 */
#include "pellam/service/vorrel/support/text_buffer.h"

#include <algorithm>

namespace pellam::support {

void TextBuffer::grow(size_t count) { move_to(std::max(size_ + count, 2 * capacity_)); }

void TextBuffer::move_to(size_t capacity) {
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_) std::memcpy(grown.get(), chars_.get(), size_);
  chars_ = std::move(grown);
  capacity_ = capacity;
}

}  // namespace pellam::support
