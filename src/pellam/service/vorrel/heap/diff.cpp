/*
 * Compares two heap reports as multisets of call sites, so repeated identical sites are counted
 * rather than merged. Each report is flattened into keys with counts, and the surplus on either
 * side becomes the added or removed list. The totals are copied from the reports, not recomputed
 * from the keys.
 */
#include <map>
#include <tuple>

#include "pellam/service/vorrel/heap/heap.h"

namespace pellam::heap {

namespace {

// Site keys with their counts, in the order each key first occurs.
struct Multiset {
  std::vector<std::pair<SiteKey, int64_t>> entries;
  std::map<std::tuple<std::string, std::string, bool, int64_t>, size_t> index;

  static std::tuple<std::string, std::string, bool, int64_t> key_of(const SiteKey& k) {
    // The has_value flag keeps a site with no known size apart from one whose literal size is 0.
    return {k.caller, k.callee, k.size.has_value(), k.size.value_or(0)};
  }
  void add(SiteKey key) {
    // The index stores the position the new entry is about to take, so the append must follow
    // directly.
    auto [it, added] = index.try_emplace(key_of(key), entries.size());
    if (added) entries.emplace_back(std::move(key), 0);
    ++entries[it->second].second;
  }
  int64_t count(const SiteKey& key) const {
    auto it = index.find(key_of(key));
    return it == index.end() ? 0 : entries[it->second].second;
  }
};

Multiset multiset(const HeapReport& report) {
  Multiset out;
  for (const auto& [caller, sites] : report.per_function.entries())
    for (const auto& s : sites) out.add({s.caller, s.callee, s.size});
  return out;
}

void append_surplus(const Multiset& from, const Multiset& other, std::vector<SiteKey>& out) {
  // A key found 3 times here and once in the other is appended twice; a zero or negative
  // difference appends nothing.
  for (const auto& [key, n] : from.entries)
    for (int64_t d = n - other.count(key); d > 0; --d) out.push_back(key);
}

}  // namespace

HeapDiff diff_heap(const HeapReport& base, const HeapReport& current) {
  Multiset base_ms = multiset(base), cur_ms = multiset(current);
  HeapDiff d;
  append_surplus(cur_ms, base_ms, d.added);
  append_surplus(base_ms, cur_ms, d.removed);
  d.alloc_sites_before = base.totals.alloc_sites;
  d.alloc_sites_after = current.totals.alloc_sites;
  d.static_bytes_before = base.totals.static_bytes;
  d.static_bytes_after = current.totals.static_bytes;
  d.dynamic_count_before = base.totals.dynamic_sites;
  d.dynamic_count_after = current.totals.dynamic_sites;
  return d;
}

}  // namespace pellam::heap
