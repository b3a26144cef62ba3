#pragma once
// FlatSlotIndex: finds the slot (a position in the owner's vector) that holds a key. An
// open-addressing table of 32-bit slots with linear probing, at most half full: a few
// bytes per entry and no allocation per key, where a hash map costs a node (and a copy of
// the key) each. The owner keeps the keys; every call names how to read the key of a slot
// (key_at(slot) returns a pointer to it, null for a slot that holds nothing).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pellam::support {

template <typename Hash, typename Eq>
class FlatSlotIndex {
 public:
  using Slot = uint32_t;
  static constexpr Slot kNone = UINT32_MAX;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  template <typename K, typename KeyAt>
  Slot find(const K& k, const KeyAt& key_at) const {
    return buckets_.empty() ? kNone : buckets_[bucket_of(k, key_at)];
  }

  // The slot holding k; when there is none, `fresh` is recorded for k and returned.
  template <typename K, typename KeyAt>
  Slot find_or_add(const K& k, Slot fresh, size_t slot_count, const KeyAt& key_at) {
    if ((count_ + 1) * 2 > buckets_.size()) rebuild(slot_count, key_at, buckets_.empty() ? 16 : buckets_.size() * 2);
    const size_t b = bucket_of(k, key_at);
    if (buckets_[b] != kNone) return buckets_[b];
    buckets_[b] = fresh;
    ++count_;
    return fresh;
  }

  // Forgets k (its slot must still hold it while this runs); the slot it had, or kNone.
  template <typename K, typename KeyAt>
  Slot erase(const K& k, const KeyAt& key_at) {
    if (buckets_.empty()) return kNone;
    size_t hole = bucket_of(k, key_at);
    const Slot gone = buckets_[hole];
    if (gone == kNone) return kNone;
    const size_t mask = buckets_.size() - 1;
    // Later entries of the probe run move back into the hole unless their home lies
    // cyclically in (hole, j], so that lookups still reach them.
    for (size_t j = (hole + 1) & mask; buckets_[j] != kNone; j = (j + 1) & mask) {
      const size_t h = home(*key_at(buckets_[j]));
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      buckets_[hole] = buckets_[j];
      hole = j;
    }
    buckets_[hole] = kNone;
    --count_;
    return gone;
  }

  // Indexes slots 0..slot_count-1 anew (after the owner renumbered them).
  template <typename KeyAt>
  void rebuild(size_t slot_count, const KeyAt& key_at, size_t min_buckets = 16) {
    size_t live = 0;
    for (size_t s = 0; s < slot_count; ++s)
      if (key_at(static_cast<Slot>(s))) ++live;
    size_t size = 16;
    while (size < min_buckets || size < (live + 1) * 2) size *= 2;
    buckets_.assign(size, kNone);
    shift_ = 64;
    for (size_t n = size; n > 1; n >>= 1) --shift_;
    const size_t mask = size - 1;
    for (size_t s = 0; s < slot_count; ++s) {
      const auto* key = key_at(static_cast<Slot>(s));
      if (!key) continue;
      size_t b = home(*key);
      while (buckets_[b] != kNone) b = (b + 1) & mask;
      buckets_[b] = static_cast<Slot>(s);
    }
    count_ = live;
  }

  void clear() {
    buckets_.clear();
    buckets_.shrink_to_fit();
    count_ = 0;
  }

 private:
  template <typename K>
  size_t home(const K& k) const {
    // Keys such as addresses differ in few low bits: spread them over the whole table.
    return static_cast<size_t>((static_cast<uint64_t>(Hash{}(k)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // The bucket holding k, or the empty bucket where it would go.
  template <typename K, typename KeyAt>
  size_t bucket_of(const K& k, const KeyAt& key_at) const {
    const size_t mask = buckets_.size() - 1;
    for (size_t b = home(k);; b = (b + 1) & mask) {
      const Slot s = buckets_[b];
      if (s == kNone || Eq{}(*key_at(s), k)) return b;
    }
  }

  std::vector<Slot> buckets_;  // empty until the first key
  unsigned shift_ = 64;        // 64 - log2(bucket count)
  size_t count_ = 0;
};

}  // namespace pellam::support
