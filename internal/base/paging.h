// The paging and time-window rules the list views share: which rows of a
// filtered list a page holds, ordering just that page, and whether a time
// lies in a window whose bounds of 0 or below are open. Stateless.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarnel {

// [start, stop) of a page of `total` rows: a negative offset counts as 0,
// an offset past the end gives an empty page at the end, a limit of 0 or
// below takes the rest; the end saturates instead of overflowing.
inline std::pair<size_t, size_t> PageBounds(int64_t offset, int64_t limit, size_t total) {
  const size_t start = offset <= 0 ? 0 : std::min(static_cast<uint64_t>(offset), static_cast<uint64_t>(total));
  if (limit <= 0 || static_cast<uint64_t>(limit) >= total - start) return {start, total};
  return {start, start + static_cast<size_t>(limit)};
}

// Puts the rows [start, stop) of `v` in the order `before` gives, sorted,
// the rest only as far as selecting them needs: a page of a long list
// costs little more than one pass over it.
template <class T, class Before>
void SortPage(std::vector<T>& v, size_t start, size_t stop, Before before) {
  if (start >= stop) return;
  if (stop - start == v.size()) {
    std::sort(v.begin(), v.end(), before);
    return;
  }
  if (start > 0) std::nth_element(v.begin(), v.begin() + start, v.end(), before);
  std::partial_sort(v.begin() + start, v.begin() + stop, v.end(), before);
}

// from <= t < to, a bound of 0 or below being open.
inline bool InWindow(int64_t t, int64_t from, int64_t to) { return (from <= 0 || t >= from) && (to <= 0 || t < to); }

}  // namespace quarnel
