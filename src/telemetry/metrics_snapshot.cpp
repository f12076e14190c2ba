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

template <typename Map>
std::vector<typename Map::mapped_type> copySeries(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [key, s] : m) out.push_back(s);
  return out;
}

}  // namespace

MetricsSnapshot State::Metrics() const {
  MetricsSnapshot m;
  {
    std::shared_lock lock(mu);
    m.Started = started;
    m.AccessParseErrors = access.ParseErrors;
    m.AuditParseErrors = audit.ParseErrors;
    m.Nginx = nginx;
    m.Exporter = exporter;
    m.HTTP = accessSummary;
    m.HTTPSeries = copySeries(httpSeries);
    m.LocationSeries = copySeries(locationSeries);
    m.PolicySeries = copySeries(policySeries);
    m.UpstreamSeries = copySeries(upstreamSeries);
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
  return m;
}

}  // namespace qv
