// The metrics snapshot: one shared hold, a self-contained copy, sorted series.
#include <algorithm>

#include "telemetry/state.h"

namespace qv {

namespace {

// Byte-wise comparison of a+b+c with d+e+f, without building the joined texts.
struct Joined {
  std::string_view parts[3];

  friend bool operator<(const Joined& x, const Joined& y) {
    size_t xi = 0, xo = 0, yi = 0, yo = 0;
    while (true) {
      while (xi < 3 && xo == x.parts[xi].size()) ++xi, xo = 0;
      while (yi < 3 && yo == y.parts[yi].size()) ++yi, yo = 0;
      if (xi == 3 || yi == 3) return xi == 3 && yi != 3;
      auto cx = static_cast<unsigned char>(x.parts[xi][xo]);
      auto cy = static_cast<unsigned char>(y.parts[yi][yo]);
      if (cx != cy) return cx < cy;
      ++xo;
      ++yo;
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
    m.AccessParseErrors = access.ParseErrors;
    m.AuditParseErrors = audit.ParseErrors;
    m.Nginx = nginx;
    m.Exporter = exporter;
    m.HTTP = accessSummary;
    copySeriesInto(httpSeries, m.HTTPSeries);
    copySeriesInto(locationSeries, m.LocationSeries);
    copySeriesInto(policySeries, m.PolicySeries);
    copySeriesInto(upstreamSeries, m.UpstreamSeries);
    m.WAF = wafSummary;
    m.Runtime = runtime;
    m.Generated = generated;
    m.LogFiles = logFiles;
    m.Upstreams = upstreams;
    m.Host = host;
    m.Geo = geoSummarySnapshotLocked();
  }
  // The copies own their data, so sorting needs no lock.
  std::sort(m.HTTPSeries.begin(), m.HTTPSeries.end(), [](const HTTPSeries& a, const HTTPSeries& b) {
    return Joined{{a.ServerName, a.Method, a.StatusClass}} < Joined{{b.ServerName, b.Method, b.StatusClass}};
  });
  std::sort(m.UpstreamSeries.begin(), m.UpstreamSeries.end(), [](const UpstreamSeries& a, const UpstreamSeries& b) {
    return Joined{{a.UpstreamAddr, a.StatusClass, {}}} < Joined{{b.UpstreamAddr, b.StatusClass, {}}};
  });
}

}  // namespace qv
