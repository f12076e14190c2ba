#include "analytics/upstream_traffic.h"

#include <algorithm>
#include <unordered_map>

#include "analytics/latency_merge.h"
#include "analytics/series_key.h"

namespace qv {

std::vector<UpstreamTrafficSummary> upstreamTrafficFromSeriesList(const std::vector<const UpstreamSeries*>& series) {
  struct Work {
    UpstreamTrafficSummary summary;
    LatencyMerge latency;
  };
  std::unordered_map<std::string_view, size_t> index;
  std::vector<Work> work;
  for (const UpstreamSeries* s : series) {
    auto [it, fresh] = index.try_emplace(s->UpstreamAddr, work.size());
    if (fresh) {
      work.emplace_back();
      work.back().summary.Upstream = s->UpstreamAddr;
    }
    Work& w = work[it->second];
    UpstreamTrafficSummary& u = w.summary;
    u.Requests += s->Requests;
    u.StatusClasses[s->StatusClass] += s->Requests;
    u.UpstreamStatus[s->UpstreamStatus] += s->Requests;
    if (upstreamStatusIsFailure(s->UpstreamStatus) || (!s->StatusClass.empty() && s->StatusClass[0] == '5'))
      u.FailEvents += s->Requests;
    w.latency.add(s->UpstreamResponseTime);
  }
  std::vector<UpstreamTrafficSummary> out;
  out.reserve(work.size());
  for (Work& w : work) {
    UpstreamTrafficSummary& u = w.summary;
    if (u.Requests > 0) u.FailRatio = static_cast<double>(u.FailEvents) / static_cast<double>(u.Requests);
    u.ResponseTime = w.latency.quantiles();
    out.push_back(std::move(u));
  }
  std::sort(out.begin(), out.end(), [](const UpstreamTrafficSummary& a, const UpstreamTrafficSummary& b) {
    if (a.Requests != b.Requests) return a.Requests > b.Requests;
    return a.Upstream < b.Upstream;
  });
  return out;
}

std::vector<UpstreamTrafficSummary> upstreamTrafficFromSnapshot(const std::vector<UpstreamSeries>& series) {
  return upstreamTrafficFromSeriesList(lastPerSeriesKey(series, [](const UpstreamSeries& s) {
    return seriesKey(s.UpstreamAddr, s.UpstreamStatus, s.StatusClass);
  }));
}

UpstreamTrafficReport upstreamTrafficReport(std::vector<UpstreamTrafficSummary> upstreams) {
  UpstreamTrafficReport r;
  r.Count = upstreams.size();
  r.Upstreams = std::move(upstreams);
  return r;
}

}  // namespace qv
