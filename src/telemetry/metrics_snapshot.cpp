// The metrics snapshot: one shared hold, a self-contained copy, sorted series.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>

#include "telemetry/state.h"

namespace qv {

namespace {

// Byte-wise comparison of a+b+c with d+e+f, without building the joined texts.
struct Joined {
  std::string_view parts[3];

  friend bool operator<(const Joined& x, const Joined& y) {
    // Compared a run at a time: the longest stretch that lies within one
    // part on both sides.
    size_t xi = 0, xo = 0, yi = 0, yo = 0;
    while (true) {
      while (xi < 3 && xo == x.parts[xi].size()) ++xi, xo = 0;
      while (yi < 3 && yo == y.parts[yi].size()) ++yi, yo = 0;
      if (xi == 3 || yi == 3) return xi == 3 && yi != 3;
      const size_t n = std::min(x.parts[xi].size() - xo, y.parts[yi].size() - yo);
      if (int c = std::memcmp(x.parts[xi].data() + xo, y.parts[yi].data() + yo, n)) return c < 0;
      xo += n;
      yo += n;
    }
  }
};

// Copies every series of the map into `out`, assigning over the entries it
// already has so their texts' storage is reused rather than allocated anew.
template <typename Map>
void copySeriesInto(const Map& m, std::vector<typename Map::mapped_type>& out) {
  out.resize(m.size());
  size_t i = 0;
  for (const auto& [key, s] : m) out[i++] = s;
}

// Sorts `v` by `less` moving each (large) element once: an index is sorted,
// then the elements are moved into place along the cycles of that order.
template <typename T, typename Less>
void sortByIndex(std::vector<T>& v, Less less) {
  std::vector<uint32_t> from(v.size());
  std::iota(from.begin(), from.end(), 0u);
  std::sort(from.begin(), from.end(), [&](uint32_t a, uint32_t b) { return less(v[a], v[b]); });
  // from[i] is where the element that belongs at i is now; a place is
  // marked done by pointing at itself.
  for (uint32_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    T held = std::move(v[i]);
    uint32_t j = i;
    while (from[j] != i) {
      const uint32_t k = from[j];
      v[j] = std::move(v[k]);
      from[j] = j;
      j = k;
    }
    v[j] = std::move(held);
    from[j] = j;
  }
}

}  // namespace

MetricsSnapshot State::Metrics() const {
  MetricsSnapshot m;
  MetricsInto(m);
  return m;
}

void State::MetricsInto(MetricsSnapshot& m) const {
  {
    std::shared_lock lock(mu);
    m.Started = started;
    m.AccessParseErrors = access.status().ParseErrors;
    m.AuditParseErrors = waf.status().ParseErrors;
    m.Nginx = records.nginx();
    m.Exporter = records.exporter();
    m.HTTP = access.summary();
    copySeriesInto(access.httpSeries(), m.HTTPSeries);
    copySeriesInto(access.locationSeries(), m.LocationSeries);
    copySeriesInto(access.policySeries(), m.PolicySeries);
    copySeriesInto(access.upstreamSeries(), m.UpstreamSeries);
    m.WAF = waf.summary();
    const auto& accessFull = access.overflows().all();
    const auto& wafFull = waf.overflows().all();
    m.Overflows.assign(accessFull.begin(), accessFull.end());
    m.Overflows.insert(m.Overflows.end(), wafFull.begin(), wafFull.end());
    m.Runtime = records.counters();
    m.Generated = records.generated();
    m.LogFiles = records.logFiles();
    m.Logs[std::string(kAccessLogName)] = access.status();
    m.Logs[std::string(kAuditLogName)] = waf.status();
    m.Upstreams = records.upstreams();
    m.Host = records.host();
    m.Geo = geo.summary(access.summary(), waf.summary());
  }
  // The copies own their data, so sorting needs no lock.
  sortByIndex(m.HTTPSeries, [](const HTTPSeries& a, const HTTPSeries& b) {
    return Joined{{a.ServerName, a.Method, a.StatusClass}} < Joined{{b.ServerName, b.Method, b.StatusClass}};
  });
  sortByIndex(m.UpstreamSeries, [](const UpstreamSeries& a, const UpstreamSeries& b) {
    return Joined{{a.UpstreamAddr, a.StatusClass, {}}} < Joined{{b.UpstreamAddr, b.StatusClass, {}}};
  });
}

}  // namespace qv
