// Series keys as the store builds them, for rebuilding series maps from snapshot lists.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

// The three key parts joined by the byte 0xFF.
inline std::string seriesKey(std::string_view a, std::string_view b, std::string_view c) {
  std::string k;
  k.reserve(a.size() + b.size() + c.size() + 2);
  k.append(a).push_back('\xff');
  k.append(b).push_back('\xff');
  k.append(c);
  return k;
}

// One pointer per distinct key, the last list entry winning, in first-seen order.
template <typename T, typename KeyFn>
std::vector<const T*> lastPerSeriesKey(const std::vector<T>& list, KeyFn key) {
  std::unordered_map<std::string, size_t> slot;
  slot.reserve(list.size());
  std::vector<const T*> out;
  out.reserve(list.size());
  for (const T& e : list) {
    auto [it, fresh] = slot.try_emplace(key(e), out.size());
    if (fresh)
      out.push_back(&e);
    else
      out[it->second] = &e;
  }
  return out;
}

}  // namespace qv
