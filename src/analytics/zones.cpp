/*
 * Folds HTTP series that share a ServerName into one running summary and one latency merge, then
 * finishes each zone with its error ratio and quantiles. A snapshot's list first drops superseded
 * duplicates, which would otherwise be added twice, and then takes the same path. The report step
 * wraps a finished list with its count.
 */
#include "analytics/zones.h"

#include <string_view>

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
  std::vector<Work> work = foldBusiest<Work>(
      series, limit, total, [](const HTTPSeries& s) -> std::string_view { return s.ServerName; },
      [](const HTTPSeries& s) { return s.Requests; },
      [](std::string_view zone) {
        Work w;
        w.summary.Zone = zone;
        return w;
      },
      [](Work& w, const HTTPSeries& s) {
        HTTPZoneSummary& z = w.summary;
        z.Requests += s.Requests;
        z.StatusClasses[s.StatusClass] += s.Requests;
        z.Methods[s.Method] += s.Requests;
        // The first character decides here, the whole text below: 200 requests, 30 of them "4xx"
        // and 10 "5xx", give ErrorEvents 40, WAFBlockStatus 30 and ErrorRatio 0.2.
        if (!s.StatusClass.empty() && (s.StatusClass[0] == '4' || s.StatusClass[0] == '5')) z.ErrorEvents += s.Requests;
        if (s.StatusClass == "4xx") z.WAFBlockStatus += s.Requests;
        z.BytesSent += s.BytesSent;
        z.BodyBytesSent += s.BodyBytesSent;
        z.RequestLength += s.RequestLength;
        w.latency.add(s.RequestTime);
      });
  std::vector<HTTPZoneSummary> out;
  out.reserve(work.size());
  for (Work& w : work) {
    HTTPZoneSummary& z = w.summary;
    // A zone whose requests sum to zero keeps the ratio 0 rather than the NaN of 0/0.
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
  // The size is read before the next line moves the list away.
  r.Count = total.value_or(zones.size());
  r.Zones = std::move(zones);
  return r;
}

}  // namespace qv
