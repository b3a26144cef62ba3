#pragma once
// Half-open ranges [first, second) as pairs, joined where they overlap or touch.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace pellam::support {

// Joins, in place, each run of ranges sorted by their start that overlaps or touches into one
// range: the result is sorted and disjoint. In place because coverage lists can be large.
// An empty or reversed range (end <= start) stands as it is unless a range before it reaches
// its start; a caller that reads such ranges as nothing drops them first. `start` and `end`
// name the members of a range of another shape than a pair.
template <class R, class T>
void join_sorted_ranges(std::vector<R>& v, T R::*start, T R::*end) {
  size_t n = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const R r = v[i];
    if (n != 0 && r.*start <= v[n - 1].*end)
      v[n - 1].*end = std::max(v[n - 1].*end, r.*end);
    else
      v[n++] = r;
  }
  v.resize(n);
}

template <class T>
void join_sorted_ranges(std::vector<std::pair<T, T>>& v) {
  join_sorted_ranges(v, &std::pair<T, T>::first, &std::pair<T, T>::second);
}

// The ranges sorted and joined as join_sorted_ranges joins them.
template <class T>
std::vector<std::pair<T, T>> merge_ranges(std::vector<std::pair<T, T>> v) {
  std::sort(v.begin(), v.end());
  join_sorted_ranges(v);
  return v;
}

}  // namespace pellam::support
