// Label-count maps looked up by string_view without building a string per lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text_map.h"

namespace qv {

// Map from label text to count: an open-addressing table whose std::string
// keys are also looked up by std::string_view without building a string.
// Iteration order is unspecified; the JSON encoder writes the keys sorted by
// byte value. Element addresses are not stable across insertions.
using CountMap = TextMap<uint64_t>;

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
