// Per-upstream-address traffic summaries derived from the upstream series.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "ingest/access_event.h"
#include "telemetry/histogram.h"
#include "telemetry/records.h"

namespace qv {

// One upstream address.
struct UpstreamTrafficSummary {
  std::string Upstream;
  uint64_t Requests = 0;
  std::map<std::string, uint64_t> StatusClasses;   // by client-side status class
  std::map<std::string, uint64_t> UpstreamStatus;  // by upstream status label
  uint64_t FailEvents = 0;
  double FailRatio = 0;  // FailEvents / Requests
  QuantileSummary ResponseTime;

  friend bool operator==(const UpstreamTrafficSummary&, const UpstreamTrafficSummary&) = default;
};

// Every upstream, most requests first.
struct UpstreamTrafficReport {
  uint64_t Count = 0;
  std::vector<UpstreamTrafficSummary> Upstreams;  // [] when empty
};

constexpr auto jsonMembers(const UpstreamTrafficSummary*) {
  using R = UpstreamTrafficSummary;
  return std::tuple{json::member("upstream", &R::Upstream),
                    json::member("requests", &R::Requests),
                    json::member("status_classes", &R::StatusClasses),
                    json::member("upstream_status", &R::UpstreamStatus),
                    json::member("fail_events", &R::FailEvents),
                    json::member("fail_ratio", &R::FailRatio),
                    json::member("response_time_seconds", &R::ResponseTime)};
}

constexpr auto jsonMembers(const UpstreamTrafficReport*) {
  return std::tuple{json::member("count", &UpstreamTrafficReport::Count),
                    json::member("upstreams", &UpstreamTrafficReport::Upstreams, json::Empty::Array)};
}

// Upstream summaries of the given series, sorted by Requests descending, then
// Upstream: the `limit` busiest (0: all). `total`, when given, receives how
// many upstreams there are.
std::vector<UpstreamTrafficSummary> upstreamTrafficFromSeriesList(const std::vector<const UpstreamSeries*>& series,
                                                                  size_t limit = 0, size_t* total = nullptr);

// Upstream summaries of a map from series key to series (held by value or by
// pointer); `limit` and `total` as for upstreamTrafficFromSeriesList.
template <typename Map>
std::vector<UpstreamTrafficSummary> upstreamTrafficFromSeries(const Map& m, size_t limit = 0, size_t* total = nullptr) {
  std::vector<const UpstreamSeries*> series;
  series.reserve(m.size());
  for (const auto& kv : m) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, UpstreamSeries>) {
      series.push_back(&kv.second);
    } else if (kv.second) {
      series.push_back(&*kv.second);
    }
  }
  return upstreamTrafficFromSeriesList(series, limit, total);
}

// Upstream summaries of a snapshot's series list; a later entry with the same
// (UpstreamAddr, UpstreamStatus, StatusClass) replaces an earlier one.
std::vector<UpstreamTrafficSummary> upstreamTrafficFromSnapshot(const std::vector<UpstreamSeries>& series);

// The report form of an upstream list; its count is `total` when given (the
// upstreams there are, of which the list holds the busiest), else the list's size.
UpstreamTrafficReport upstreamTrafficReport(std::vector<UpstreamTrafficSummary> upstreams,
                                            std::optional<size_t> total = std::nullopt);

}  // namespace qv
