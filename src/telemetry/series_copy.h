// Copying the series tables out of the store under its shared lock: the
// counts into the snapshot's series, the texts into a side buffer that is
// written out once the lock is released.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/records.h"

namespace qv {

// The three texts of a series, in the order its key joins them.
inline std::array<std::string*, 3> textsOf(HTTPSeries& s) { return {&s.ServerName, &s.Method, &s.StatusClass}; }
inline std::array<std::string*, 3> textsOf(UpstreamSeries& s) { return {&s.UpstreamAddr, &s.UpstreamStatus, &s.StatusClass}; }
inline std::array<size_t, 3> textSizes(const HTTPSeries& s) {
  return {s.ServerName.size(), s.Method.size(), s.StatusClass.size()};
}
inline std::array<size_t, 3> textSizes(const UpstreamSeries& s) {
  return {s.UpstreamAddr.size(), s.UpstreamStatus.size(), s.StatusClass.size()};
}

// Copies everything of a series but its texts.
inline void copyCounts(HTTPSeries& d, const HTTPSeries& s) {
  d.Requests = s.Requests;
  d.RequestLength = s.RequestLength;
  d.BytesSent = s.BytesSent;
  d.BodyBytesSent = s.BodyBytesSent;
  d.RequestTime = s.RequestTime;
}
inline void copyCounts(UpstreamSeries& d, const UpstreamSeries& s) {
  d.Requests = s.Requests;
  d.UpstreamResponseTime = s.UpstreamResponseTime;
}

// The series' texts as the shared hold copies them. A series' key is its
// three texts joined by the separator, and it is stored within its table
// entry, while the texts themselves mostly lie elsewhere on the heap: under
// the lock each key is copied whole into one buffer, with the texts' sizes,
// and the texts are written out of it once the lock is released.
class SeriesTexts {
 public:
  void clear() {
    bytes_.clear();
    parts_.clear();
  }
  template <typename Series>
  void add(std::string_view key, const Series& s) {
    const auto n = textSizes(s);
    assert(key.size() == n[0] + n[1] + n[2] + 2);
    parts_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(n[0]),
                      static_cast<uint32_t>(n[1]), static_cast<uint32_t>(n[2])});
    bytes_.append(key);
  }
  // Writes the texts of the i-th series added into `s`.
  template <typename Series>
  void writeInto(size_t i, Series& s) const {
    const auto& p = parts_[i];
    const std::string_view all(bytes_);
    auto t = textsOf(s);
    t[0]->assign(all.substr(p[0], p[1]));
    t[1]->assign(all.substr(p[0] + p[1] + 1, p[2]));
    t[2]->assign(all.substr(p[0] + p[1] + p[2] + 2, p[3]));
  }

 private:
  std::string bytes_;
  std::vector<std::array<uint32_t, 4>> parts_;  // offset, then the three sizes
};

// Copies every series of the map into `out` (whose elements' storage is
// reused) except their texts, which go to `texts`.
template <typename Map>
void copySeriesInto(const Map& m, std::vector<typename Map::mapped_type>& out, SeriesTexts& texts) {
  texts.clear();
  out.resize(m.size());
  size_t i = 0;
  for (const auto& [key, s] : m) {
    copyCounts(out[i++], s);
    texts.add(key.view(), s);
  }
}

// Writes the texts `texts` holds into the series `copySeriesInto` copied.
template <typename Series>
void writeTexts(const SeriesTexts& texts, std::vector<Series>& out) {
  for (size_t i = 0; i < out.size(); ++i) texts.writeInto(i, out[i]);
}

}  // namespace qv
