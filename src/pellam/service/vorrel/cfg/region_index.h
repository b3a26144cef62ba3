#pragma once
// Which of a sorted list of ranges an address falls in, in a step or two: the engine asks for
// every instruction it walks, and a Cortex-M image cut up by its literal pools has a thousand
// ranges, which a binary search crosses in ten unpredictable steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellam::cfg {

class RegionIndex {
 public:
  static constexpr size_t npos = ~size_t{0};

  RegionIndex() = default;
  // `sorted`: ranges (with `start` and `end`) ascending by start.
  template <class Range>
  explicit RegionIndex(const std::vector<Range>& sorted) {
    starts_.reserve(sorted.size());
    ends_.reserve(sorted.size());
    for (const Range& r : sorted) {
      starts_.push_back(r.start);
      ends_.push_back(r.end);
    }
    if (starts_.size() < 2 || starts_.back() == starts_.front()) return;
    // About two blocks of addresses per range, each knowing the last range that starts at or
    // below its first address.
    const uint64_t span = starts_.back() - starts_.front();
    while ((span >> shift_) > 2 * starts_.size()) ++shift_;
    const uint64_t blocks = ((span - 1) >> shift_) + 1;
    table_.resize(blocks + 1);
    size_t i = 0;
    for (uint64_t b = 0; b <= blocks; ++b) {
      const uint64_t offset = b << shift_;
      if (offset >= span) {
        table_[b] = starts_.size() - 1;
        continue;
      }
      const uint64_t at = starts_.front() + offset;
      while (i + 1 < starts_.size() && starts_[i + 1] <= at) ++i;
      table_[b] = i;
    }
  }

  // The position of the last range that starts at or below a (std::upper_bound less one), or
  // npos when every range starts above a.
  size_t last_at_or_below(uint64_t a) const {
    if (starts_.empty() || a < starts_.front()) return npos;
    if (a >= starts_.back()) return starts_.size() - 1;
    // Between the answers for this block's first address and the next block's.
    const uint64_t b = (a - starts_.front()) >> shift_;
    const auto first = starts_.begin() + static_cast<std::ptrdiff_t>(table_[b]);
    const auto last = starts_.begin() + static_cast<std::ptrdiff_t>(table_[b + 1] + 1);
    return static_cast<size_t>(std::upper_bound(first, last, a) - starts_.begin()) - 1;
  }
  // a lies in the last range that starts at or below it.
  bool contains(uint64_t a) const {
    const size_t i = last_at_or_below(a);
    return i != npos && a < ends_[i];
  }
  size_t size() const { return starts_.size(); }
  uint64_t start(size_t i) const { return starts_[i]; }
  uint64_t end(size_t i) const { return ends_[i]; }
  // Where the next range starts above a: from an address outside every range, the first one
  // that can be inside one (UINT64_MAX when none).
  uint64_t next_start_above(uint64_t a) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), a);
    return it == starts_.end() ? UINT64_MAX : *it;
  }

 private:
  std::vector<uint64_t> starts_, ends_;
  std::vector<size_t> table_;
  unsigned shift_ = 0;
};

}  // namespace pellam::cfg
