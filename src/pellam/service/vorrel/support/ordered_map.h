#pragma once
// The one insertion-ordered map: entries are walked in the order their keys were first
// inserted, for data whose order carries meaning (blocks in the order a builder added them,
// records in the order a configuration names them, the dependency file whose first matching
// import decides). Replacing a value keeps its place; erasing and inserting again moves the
// key to the end. Entries live in one vector and a flat index finds them, so a map costs a
// few bytes per entry beside the entries themselves.
//
//   support::InsertionOrderedMap<std::string, int> m;
//   m["b"] = 1;
//   m.insert("a", 2);           // false and nothing changed when "a" is present
//   for (auto& [k, v] : m) ...  // "b", then "a"
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/flat_index.h"

namespace pellam::support {

template <typename K, typename V, typename Hash = std::hash<K>>
class InsertionOrderedMap {
  using Slot = std::optional<std::pair<K, V>>;
  using Index = FlatSlotIndex<Hash, std::equal_to<K>>;

  template <bool Const>
  class Iter {
    using Slots = std::conditional_t<Const, const std::vector<Slot>, std::vector<Slot>>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<K, V>;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    Iter(Slots* s, size_t i) : slots_(s), i_(i) { skip(); }
    reference operator*() const { return *(*slots_)[i_]; }
    pointer operator->() const { return &*(*slots_)[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }
    bool operator!=(const Iter& o) const { return i_ != o.i_; }

   private:
    void skip() {
      while (i_ < slots_->size() && !(*slots_)[i_]) ++i_;
    }
    Slots* slots_;
    size_t i_;
  };

 public:
  using value_type = std::pair<K, V>;
  using const_iterator = Iter<true>;
  // Walks the entries with their values open to change; a key must not be changed.
  using iterator = Iter<false>;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<value_type> init) {
    for (const auto& [k, v] : init) insert_or_assign(k, v);
  }

  const_iterator begin() const { return const_iterator(&slots_, 0); }
  const_iterator end() const { return const_iterator(&slots_, slots_.size()); }
  iterator begin() { return iterator(&slots_, 0); }
  iterator end() { return iterator(&slots_, slots_.size()); }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  bool contains(const K& k) const { return index_.find(k, key_at()) != Index::kNone; }

  // The value under k, or nullptr.
  const V* find(const K& k) const {
    const auto s = index_.find(k, key_at());
    return s == Index::kNone ? nullptr : &slots_[s]->second;
  }
  V* find(const K& k) {
    const auto s = index_.find(k, key_at());
    return s == Index::kNone ? nullptr : &slots_[s]->second;
  }
  // The value under k; throws std::out_of_range when there is none.
  const V& at(const K& k) const {
    const V* v = find(k);
    if (!v) throw std::out_of_range("no such key in the map");
    return *v;
  }
  // The value under k, default-constructed and appended when absent.
  V& operator[](const K& k) {
    return *find_or_append(k, [] { return V{}; }).first;
  }
  // The value under k set to v (a new key goes at the end); the stored value.
  V& insert_or_assign(const K& k, V v) {
    auto [value, added] = find_or_append(k, [&] { return std::move(v); });
    if (!added) *value = std::move(v);
    return *value;
  }
  // Adds k only when it is new; false (and nothing changed) when it is present.
  bool insert(const K& k, V v) {
    return find_or_append(k, [&] { return std::move(v); }).second;
  }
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
  // Room for n entries, for a builder that knows how many: the entries then never move,
  // where growing by doubling holds the old and the new room at once.
  void reserve(size_t n) {
    if (n <= size()) return;
    slots_.reserve(slots_.size() - size() + n);  // erased entries keep their slots until a compaction
    index_.rebuild(slots_.size(), key_at(), (n + 1) * 2);
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& [k, v] : *this) out.push_back(k);
    return out;
  }
  // The same entries in the same order.
  bool operator==(const InsertionOrderedMap& o) const {
    if (size() != o.size()) return false;
    for (auto a = begin(), b = o.begin(); a != end(); ++a, ++b)
      if (!(a->first == b->first) || !(a->second == b->second)) return false;
    return true;
  }

 private:
  // The value under k and false; when absent, the value make() gives appended, and true.
  template <typename Make>
  std::pair<V*, bool> find_or_append(const K& k, Make&& make) {
    const auto fresh = static_cast<typename Index::Slot>(slots_.size());
    const auto s = index_.find_or_add(k, fresh, slots_.size(), key_at());
    if (s != fresh) return {&slots_[s]->second, false};
    slots_.emplace_back(std::in_place, k, make());
    return {&slots_.back()->second, true};
  }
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

}  // namespace pellam::support
