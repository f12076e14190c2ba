// Per-zone HTTP summaries derived from the server, location or policy series.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "telemetry/histogram.h"
#include "telemetry/records.h"

namespace qv {

// One zone: the requests of every series sharing the first key part.
struct HTTPZoneSummary {
  std::string Zone;
  uint64_t Requests = 0;
  std::map<std::string, uint64_t> StatusClasses;
  std::map<std::string, uint64_t> Methods;
  uint64_t ErrorEvents = 0;     // status class 4xx or 5xx
  double ErrorRatio = 0;        // ErrorEvents / Requests
  uint64_t WAFBlockStatus = 0;  // status class exactly "4xx"
  uint64_t BytesSent = 0;
  uint64_t BodyBytesSent = 0;
  uint64_t RequestLength = 0;
  QuantileSummary RequestTime;

  friend bool operator==(const HTTPZoneSummary&, const HTTPZoneSummary&) = default;
};

// Every zone, most requests first.
struct HTTPZonesReport {
  uint64_t Count = 0;
  std::vector<HTTPZoneSummary> Zones;  // [] when empty
};

constexpr auto jsonMembers(const HTTPZoneSummary*) {
  using R = HTTPZoneSummary;
  return std::tuple{json::member("zone", &R::Zone),
                    json::member("requests", &R::Requests),
                    json::member("status_classes", &R::StatusClasses),
                    json::member("methods", &R::Methods),
                    json::member("error_events", &R::ErrorEvents),
                    json::member("error_ratio", &R::ErrorRatio),
                    json::member("waf_block_status_events", &R::WAFBlockStatus),
                    json::member("bytes_sent", &R::BytesSent),
                    json::member("body_bytes_sent", &R::BodyBytesSent),
                    json::member("request_length_bytes", &R::RequestLength),
                    json::member("request_time_seconds", &R::RequestTime)};
}

constexpr auto jsonMembers(const HTTPZonesReport*) {
  return std::tuple{json::member("count", &HTTPZonesReport::Count),
                    json::member("zones", &HTTPZonesReport::Zones, json::Empty::Array)};
}

// Zone summaries of the given series (the zone is each series' ServerName),
// sorted by Requests descending, then Zone ascending: the `limit` busiest
// (0: all). `total`, when given, receives how many zones there are.
std::vector<HTTPZoneSummary> httpZonesFromSeriesList(const std::vector<const HTTPSeries*>& series, size_t limit = 0,
                                                     size_t* total = nullptr);

// Zone summaries of a map from series key to series (held by value or by
// pointer); `limit` and `total` as for httpZonesFromSeriesList.
template <typename Map>
std::vector<HTTPZoneSummary> httpZonesFromSeries(const Map& m, size_t limit = 0, size_t* total = nullptr) {
  std::vector<const HTTPSeries*> series;
  series.reserve(m.size());
  for (const auto& kv : m) {
    if constexpr (std::is_same_v<std::decay_t<decltype(kv.second)>, HTTPSeries>) {
      series.push_back(&kv.second);
    } else if (kv.second) {
      series.push_back(&*kv.second);
    }
  }
  return httpZonesFromSeriesList(series, limit, total);
}

// Zone summaries of a snapshot's series list; a later entry with the same
// (ServerName, Method, StatusClass) replaces an earlier one.
std::vector<HTTPZoneSummary> httpZonesFromSnapshot(const std::vector<HTTPSeries>& series);

// The report form of a zone list; its count is `total` when given (the zones
// there are, of which the list holds the busiest), else the list's size.
HTTPZonesReport httpZonesReport(std::vector<HTTPZoneSummary> zones, std::optional<size_t> total = std::nullopt);

}  // namespace qv
