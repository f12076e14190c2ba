// Label-count maps looked up by string_view without building a string per lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

// Transparent hash so maps keyed by std::string accept std::string_view lookups.
// Deliberately not noexcept: libstdc++ then stores each node's hash code, so a
// lookup compares codes instead of rehashing every key of the bucket chain.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Map from label text to count. Iteration order is unspecified; the JSON
// encoder writes the keys sorted by byte value.
using CountMap = std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>;

// Adds n to the count under the label, creating the entry when absent.
inline void addCount(CountMap& m, std::string_view label, uint64_t n = 1) {
  auto it = m.find(label);
  if (it == m.end()) {
    m.emplace(std::string(label), n);
  } else {
    it->second += n;
  }
}

// The count under the label; 0 when absent.
inline uint64_t countOf(const CountMap& m, std::string_view label) {
  auto it = m.find(label);
  return it == m.end() ? 0 : it->second;
}

}  // namespace qv
