// Picking the busiest entries of a summary list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv {

// Pointers to the `limit` entries of `items` with the most requests (0: all
// of them), busiest first, equal counts ordered by name ascending.
// `requests(item)` and `name(item)` read an entry's count and name.
template <typename T, typename Requests, typename Name>
std::vector<T*> busiestFirst(std::vector<T>& items, size_t limit, Requests requests, Name name) {
  const size_t keep = limit == 0 ? items.size() : std::min(limit, items.size());
  std::vector<T*> order;
  order.reserve(items.size());
  for (T& item : items) order.push_back(&item);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](const T* a, const T* b) {
                      if (requests(*a) != requests(*b)) return requests(*a) > requests(*b);
                      return name(*a) < name(*b);
                    });
  order.resize(keep);
  return order;
}

}  // namespace qv
