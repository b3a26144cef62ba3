#pragma once
// A map that walks its entries in first-insertion order (as the model's maps are read:
// blocks in the order the builder added them). Replacing a value keeps its place;
// erasing and inserting again moves the key to the end.
#include <cstddef>
#include <functional>
#include <iterator>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/vorrel/model/flat_index.h"

namespace pellam::vorrel {

template <typename K, typename V, typename Hash = std::hash<K>>
class InsertionOrderedMap {
  using Slot = std::optional<std::pair<K, V>>;
  using Index = FlatSlotIndex<Hash, std::equal_to<K>>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<K, V>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    const_iterator(const std::vector<Slot>* s, size_t i) : slots_(s), i_(i) { skip(); }
    const std::pair<K, V>& operator*() const { return *(*slots_)[i_]; }
    const std::pair<K, V>* operator->() const { return &*(*slots_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    void skip() {
      while (i_ < slots_->size() && !(*slots_)[i_]) ++i_;
    }
    const std::vector<Slot>* slots_;
    size_t i_;
  };

  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& k) const { return index_.find(k, key_at()) != Index::kNone; }

  const V* find(const K& k) const {
    const auto s = index_.find(k, key_at());
    return s == Index::kNone ? nullptr : &slots_[s]->second;
  }
  V* find(const K& k) {
    const auto s = index_.find(k, key_at());
    return s == Index::kNone ? nullptr : &slots_[s]->second;
  }
  // The value under k, default-constructed and appended when absent.
  V& operator[](const K& k) {
    const auto fresh = static_cast<typename Index::Slot>(slots_.size());
    const auto s = index_.find_or_add(k, fresh, slots_.size(), key_at());
    if (s != fresh) return slots_[s]->second;
    slots_.emplace_back(std::in_place, k, V{});
    return slots_.back()->second;
  }
  void insert_or_assign(const K& k, V v) { (*this)[k] = std::move(v); }
  bool erase(const K& k) {
    const auto s = index_.erase(k, key_at());
    if (s == Index::kNone) return false;
    slots_[s].reset();
    if (slots_.size() > 32 && index_.size() * 2 < slots_.size()) compact();
    return true;
  }
  void clear() {
    slots_.clear();
    index_.clear();
  }
  // Gives back the room kept for more entries, once a builder is done.
  void shrink_to_fit() { slots_.shrink_to_fit(); }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& [k, v] : *this) out.push_back(k);
    return out;
  }
  bool operator==(const InsertionOrderedMap& o) const {
    if (size() != o.size()) return false;
    for (const auto& [k, v] : *this) {
      const V* ov = o.find(k);
      if (!ov || !(*ov == v)) return false;
    }
    return true;
  }

 private:
  void compact() {
    std::vector<Slot> kept;
    kept.reserve(index_.size());
    for (auto& s : slots_)
      if (s) kept.push_back(std::move(s));
    slots_ = std::move(kept);
    index_.rebuild(slots_.size(), key_at());
  }
  auto key_at() const {
    return [this](typename Index::Slot s) -> const K* { return slots_[s] ? &slots_[s]->first : nullptr; };
  }
  std::vector<Slot> slots_;
  Index index_;
};

// A map with std::map's look-up interface (find/end, at, operator[]) that walks its entries
// in first-insertion order, for data whose order carries meaning (the dependency file:
// its first matching import decides).
template <typename K, typename V, typename Hash = std::hash<K>>
class OrderedDict {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  OrderedDict() = default;
  OrderedDict(std::initializer_list<value_type> init) {
    for (const auto& e : init) (*this)[e.first] = e.second;
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  size_t count(const K& k) const { return index_.count(k); }

  const_iterator find(const K& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  iterator find(const K& k) {
    auto it = index_.find(k);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(it->second);
  }
  const V& at(const K& k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("OrderedDict::at");
    return it->second;
  }
  V& operator[](const K& k) {
    auto it = index_.find(k);
    if (it != index_.end()) return items_[it->second].second;
    index_.emplace(k, items_.size());
    items_.emplace_back(k, V{});
    return items_.back().second;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  bool operator==(const OrderedDict& o) const { return items_ == o.items_; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, size_t, Hash> index_;
};

}  // namespace pellam::vorrel
