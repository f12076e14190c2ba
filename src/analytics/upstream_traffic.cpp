/*
 * Groups upstream series by address, folds the busiest groups into working records, then finishes
 * each record with its ratio and quantiles. Live maps and snapshot lists both end up in the same
 * list function, so their figures follow the same rules.
 */
#include "analytics/upstream_traffic.h"


#include "analytics/busiest.h"
#include "analytics/latency_merge.h"
#include "analytics/series_key.h"

namespace qv {

std::vector<UpstreamTrafficSummary> upstreamTrafficFromSeriesList(const std::vector<const UpstreamSeries*>& series,
                                                                  size_t limit, size_t* total) {
  // Pairs the summary with its running histogram, since quantiles can be taken only once every
  // series is merged.
  struct Work {
    UpstreamTrafficSummary summary;
    LatencyMerge latency;
  };
  std::vector<Work> work = foldBusiest<Work>(
      series, limit, total, [](const UpstreamSeries& s) -> std::string_view { return s.UpstreamAddr; },
      [](const UpstreamSeries& s) { return s.Requests; },
      [](std::string_view upstream) {
        Work w;
        // Copies the name into the summary, which can then outlive the series it was read from.
        w.summary.Upstream = upstream;
        return w;
      },
      [](Work& w, const UpstreamSeries& s) {
        UpstreamTrafficSummary& u = w.summary;
        u.Requests += s.Requests;
        u.StatusClasses[s.StatusClass] += s.Requests;
        u.UpstreamStatus[s.UpstreamStatus] += s.Requests;
        // Either condition marks the series as failed, and its requests are added once even when
        // both hold.
        if (upstreamStatusIsFailure(s.UpstreamStatus) || (!s.StatusClass.empty() && s.StatusClass[0] == '5'))
          u.FailEvents += s.Requests;
        w.latency.add(s.UpstreamResponseTime);
      });
  std::vector<UpstreamTrafficSummary> out;
  out.reserve(work.size());
  for (Work& w : work) {
    UpstreamTrafficSummary& u = w.summary;
    // 10 failures in 200 requests give 0.05; a group without requests keeps 0.
    if (u.Requests > 0) u.FailRatio = static_cast<double>(u.FailEvents) / static_cast<double>(u.Requests);
    u.ResponseTime = w.latency.quantiles();
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<UpstreamTrafficSummary> upstreamTrafficFromSnapshot(const std::vector<UpstreamSeries>& series) {
  // Repeated keys are replaced, not summed: entries of 5 and then 8 requests under one key count
  // as 8.
  return upstreamTrafficFromSeriesList(lastPerSeriesKey(series, [](const UpstreamSeries& s) {
    return seriesKey(s.UpstreamAddr, s.UpstreamStatus, s.StatusClass);
  }));
}

UpstreamTrafficReport upstreamTrafficReport(std::vector<UpstreamTrafficSummary> upstreams,
                                            std::optional<size_t> total) {
  UpstreamTrafficReport r;
  // The size must be read before the list is moved below.
  r.Count = total.value_or(upstreams.size());
  r.Upstreams = std::move(upstreams);
  return r;
}

}  // namespace qv
