#include "analytics/zones.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "analytics/busiest.h"
#include "analytics/latency_merge.h"
#include "analytics/series_key.h"

namespace qv {

std::vector<HTTPZoneSummary> httpZonesFromSeriesList(const std::vector<const HTTPSeries*>& series, size_t limit,
                                                     size_t* total) {
  struct Work {
    HTTPZoneSummary summary;
    LatencyMerge latency;
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Work> work;
  for (const HTTPSeries* s : series) {
    auto [it, fresh] = index.try_emplace(s->ServerName, work.size());
    if (fresh) {
      work.emplace_back();
      work.back().summary.Zone = s->ServerName;
    }
    Work& w = work[it->second];
    HTTPZoneSummary& z = w.summary;
    z.Requests += s->Requests;
    z.StatusClasses[s->StatusClass] += s->Requests;
    z.Methods[s->Method] += s->Requests;
    if (!s->StatusClass.empty() && (s->StatusClass[0] == '4' || s->StatusClass[0] == '5'))
      z.ErrorEvents += s->Requests;
    if (s->StatusClass == "4xx") z.WAFBlockStatus += s->Requests;
    z.BytesSent += s->BytesSent;
    z.BodyBytesSent += s->BodyBytesSent;
    z.RequestLength += s->RequestLength;
    w.latency.add(s->RequestTime);
  }
  if (total) *total = work.size();
  // Quantiles only for the zones kept.
  std::vector<HTTPZoneSummary> out;
  for (Work* kept : busiestFirst(work, limit, [](const Work& w) { return w.summary.Requests; },
                                 [](const Work& w) -> const std::string& { return w.summary.Zone; })) {
    Work& w = *kept;
    HTTPZoneSummary& z = w.summary;
    if (z.Requests > 0) z.ErrorRatio = static_cast<double>(z.ErrorEvents) / static_cast<double>(z.Requests);
    z.RequestTime = w.latency.quantiles();
    out.push_back(std::move(z));
  }
  return out;
}

std::vector<HTTPZoneSummary> httpZonesFromSnapshot(const std::vector<HTTPSeries>& series) {
  return httpZonesFromSeriesList(lastPerSeriesKey(series, [](const HTTPSeries& s) {
    return seriesKey(s.ServerName, s.Method, s.StatusClass);
  }));
}

HTTPZonesReport httpZonesReport(std::vector<HTTPZoneSummary> zones, std::optional<size_t> total) {
  HTTPZonesReport r;
  r.Count = total.value_or(zones.size());
  r.Zones = std::move(zones);
  return r;
}

}  // namespace qv
