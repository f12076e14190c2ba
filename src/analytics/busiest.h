// Summaries of the busiest groups of a series list.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// Groups `series` by the name `nameOf(s)` gives, keeps the `limit` groups
// with the most requests (`requestsOf(s)` summed; 0: every group), busiest
// first and equal counts by name, and folds each series of a kept group into
// that group's work with `fold(work, s)`, the work of a group starting as
// `start(name)`. Only the kept groups are folded, so a small limit costs one
// cheap pass over the series beyond the figures it gives. `total`, when
// given, receives how many groups there are.
template <typename Work, typename S, typename NameOf, typename RequestsOf, typename Start, typename Fold>
std::vector<Work> foldBusiest(const std::vector<const S*>& series, size_t limit, size_t* total, NameOf nameOf,
                              RequestsOf requestsOf, Start start, Fold fold) {
  struct Group {
    std::string_view name;
    uint64_t requests = 0;
    Work* work = nullptr;
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Group> groups;
  std::vector<size_t> groupOf;  // per series
  groupOf.reserve(series.size());
  for (const S* s : series) {
    const std::string_view name = nameOf(*s);
    auto [it, fresh] = index.try_emplace(name, groups.size());
    if (fresh) groups.push_back({name});
    groups[it->second].requests += requestsOf(*s);
    groupOf.push_back(it->second);
  }
  if (total) *total = groups.size();

  const size_t keep = limit == 0 ? groups.size() : std::min(limit, groups.size());
  std::vector<Group*> order;
  order.reserve(groups.size());
  for (Group& g : groups) order.push_back(&g);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [](const Group* a, const Group* b) {
                      if (a->requests != b->requests) return a->requests > b->requests;
                      return a->name < b->name;
                    });
  std::vector<Work> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(start(order[i]->name));
  for (size_t i = 0; i < keep; ++i) order[i]->work = &out[i];
  for (size_t i = 0; i < series.size(); ++i) {
    if (Work* w = groups[groupOf[i]].work) fold(*w, *series[i]);
  }
  return out;
}

}  // namespace qv
