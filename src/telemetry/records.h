// Event-derived records of the telemetry store: log status, the access and WAF
// summaries, per-key series, top-list items and the risk summary.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "telemetry/count_map.h"
#include "telemetry/histogram.h"

namespace qv {

// Ingestion status of one log.
struct LogStatus {
  std::string Path;
  uint64_t Events = 0;
  uint64_t ParseErrors = 0;
  Time LastEventAt;       // agent clock of the last recorded event; zero time until then
  std::string LastError;  // last parse error, cleared by every recorded event

  friend bool operator==(const LogStatus&, const LogStatus&) = default;
};

// Counters and histograms over every recorded access event.
struct AccessSummary {
  uint64_t TotalEvents = 0;
  CountMap ByStatus;
  CountMap ByStatusClass;
  CountMap ByMethod;
  CountMap ByServer;
  CountMap ByHost;
  CountMap ByScheme;
  CountMap ByProtocol;
  CountMap ByTLSProtocol;
  CountMap ByTLSCipher;
  CountMap ByTLSReused;
  CountMap ByServerPort;
  CountMap ByLocation;
  CountMap ByPolicy;
  CountMap ByUpstreamName;
  CountMap BySite;
  CountMap ByRoute;
  CountMap ByCountry;
  CountMap ByNetwork;
  CountMap ByASN;
  CountMap ByRegion;
  CountMap ByCacheStatus;
  CountMap ByUpstreamStatus;
  Histogram RequestTime;        // latency bounds
  Histogram UpstreamTime;       // latency bounds
  Histogram RequestLengthHist;  // size bounds
  Histogram BytesSentHist;      // size bounds
  Histogram BodyBytesHist;      // size bounds
  uint64_t BytesSent = 0;
  uint64_t BodyBytesSent = 0;
  uint64_t RequestLength = 0;
  uint64_t ErrorEvents = 0;   // status >= 400
  uint64_t BlockedByWAF = 0;  // status == 403
  Time LastEventAt;

  friend bool operator==(const AccessSummary&, const AccessSummary&) = default;
};

// Counters over every recorded WAF event (audit transaction).
struct WAFSummary {
  uint64_t TotalEvents = 0;
  uint64_t BlockedEvents = 0;
  uint64_t DetectedEvents = 0;
  uint64_t MessageMatches = 0;
  CountMap ByRule;
  CountMap ByRuleFile;
  CountMap ByCategory;
  CountMap ByStatus;
  CountMap BySeverity;
  CountMap ByAction;
  CountMap ByAnomalyScore;
  CountMap ByParanoiaLevel;
  CountMap ByTag;
  CountMap ByCountry;
  CountMap ByNetwork;
  CountMap ByASN;
  CountMap ByRegion;
  uint64_t AnomalyScoreSum = 0;
  Histogram AnomalyScoreHist;  // score bounds
  Time LastEventAt;

  friend bool operator==(const WAFSummary&, const WAFSummary&) = default;
};

// One series per (first key part, method, status class) of the server,
// location and policy families; ServerName holds the first key part.
struct HTTPSeries {
  std::string ServerName;
  std::string Method;
  std::string StatusClass;
  uint64_t Requests = 0;
  uint64_t RequestLength = 0;
  uint64_t BytesSent = 0;
  uint64_t BodyBytesSent = 0;
  Histogram RequestTime;  // latency bounds

  friend bool operator==(const HTTPSeries&, const HTTPSeries&) = default;
};

// One series per (upstream address, first upstream status, client status class).
struct UpstreamSeries {
  std::string UpstreamAddr;
  std::string UpstreamStatus;
  std::string StatusClass;
  uint64_t Requests = 0;
  Histogram UpstreamResponseTime;  // latency bounds

  friend bool operator==(const UpstreamSeries&, const UpstreamSeries&) = default;
};

// One entry of a top list.
struct TopItem {
  std::string Key;
  uint64_t Count = 0;

  friend bool operator==(const TopItem&, const TopItem&) = default;
};

// Overall risk estimate from the access and WAF counters.
struct RiskSummary {
  double RiskScore = 0;
  double HTTPErrorRatio = 0;
  double WAFBlockedRatio = 0;
  double WAFEventsPerHTTPEvent = 0;
  std::vector<std::string> Signals;  // [] when empty

  friend bool operator==(const RiskSummary&, const RiskSummary&) = default;
};

// An AccessSummary with every map empty and every histogram at 0 with all its labels.
AccessSummary newAccessSummary();
// A WAFSummary with every map empty and the score histogram at 0 with all its labels.
WAFSummary newWAFSummary();

// ---- JSON forms -------------------------------------------------------------

constexpr auto jsonMembers(const LogStatus*) {
  using R = LogStatus;
  return std::tuple{json::member("path", &R::Path), json::member("events", &R::Events),
                    json::member("parse_errors", &R::ParseErrors), json::member("last_event_at", &R::LastEventAt),
                    json::member("last_error", &R::LastError, json::Empty::Omit)};
}

constexpr auto jsonMembers(const AccessSummary*) {
  using R = AccessSummary;
  return std::tuple{json::member("total_events", &R::TotalEvents),
                    json::member("by_status", &R::ByStatus),
                    json::member("by_status_class", &R::ByStatusClass),
                    json::member("by_method", &R::ByMethod),
                    json::member("by_server", &R::ByServer),
                    json::member("by_host", &R::ByHost),
                    json::member("by_scheme", &R::ByScheme),
                    json::member("by_protocol", &R::ByProtocol),
                    json::member("by_tls_protocol", &R::ByTLSProtocol),
                    json::member("by_tls_cipher", &R::ByTLSCipher),
                    json::member("by_tls_session_reused", &R::ByTLSReused),
                    json::member("by_server_port", &R::ByServerPort),
                    json::member("by_location", &R::ByLocation),
                    json::member("by_policy", &R::ByPolicy),
                    json::member("by_upstream_name", &R::ByUpstreamName),
                    json::member("by_site", &R::BySite),
                    json::member("by_route", &R::ByRoute),
                    json::member("by_country", &R::ByCountry),
                    json::member("by_network", &R::ByNetwork),
                    json::member("by_asn", &R::ByASN),
                    json::member("by_region", &R::ByRegion),
                    json::member("by_cache_status", &R::ByCacheStatus),
                    json::member("by_upstream_status", &R::ByUpstreamStatus),
                    json::member("request_time_seconds", &R::RequestTime),
                    json::member("upstream_response_time_seconds", &R::UpstreamTime),
                    json::member("request_length_histogram", &R::RequestLengthHist),
                    json::member("bytes_sent_histogram", &R::BytesSentHist),
                    json::member("body_bytes_sent_histogram", &R::BodyBytesHist),
                    json::member("bytes_sent", &R::BytesSent),
                    json::member("body_bytes_sent", &R::BodyBytesSent),
                    json::member("request_length_bytes", &R::RequestLength),
                    json::member("error_events", &R::ErrorEvents),
                    json::member("blocked_by_waf_events", &R::BlockedByWAF),
                    json::member("last_event_at", &R::LastEventAt)};
}

constexpr auto jsonMembers(const WAFSummary*) {
  using R = WAFSummary;
  return std::tuple{json::member("total_events", &R::TotalEvents),
                    json::member("blocked_events", &R::BlockedEvents),
                    json::member("detected_events", &R::DetectedEvents),
                    json::member("message_matches", &R::MessageMatches),
                    json::member("by_rule", &R::ByRule),
                    json::member("by_rule_file", &R::ByRuleFile),
                    json::member("by_category", &R::ByCategory),
                    json::member("by_status", &R::ByStatus),
                    json::member("by_severity", &R::BySeverity),
                    json::member("by_action", &R::ByAction),
                    json::member("by_anomaly_score", &R::ByAnomalyScore),
                    json::member("by_paranoia_level", &R::ByParanoiaLevel),
                    json::member("by_tag", &R::ByTag),
                    json::member("by_country", &R::ByCountry),
                    json::member("by_network", &R::ByNetwork),
                    json::member("by_asn", &R::ByASN),
                    json::member("by_region", &R::ByRegion),
                    json::member("anomaly_score_sum", &R::AnomalyScoreSum),
                    json::member("anomaly_score_histogram", &R::AnomalyScoreHist),
                    json::member("last_event_at", &R::LastEventAt)};
}

constexpr auto jsonMembers(const HTTPSeries*) {
  using R = HTTPSeries;
  return std::tuple{json::member("server_name", &R::ServerName),
                    json::member("method", &R::Method),
                    json::member("status_class", &R::StatusClass),
                    json::member("requests", &R::Requests),
                    json::member("request_length_bytes", &R::RequestLength),
                    json::member("bytes_sent", &R::BytesSent),
                    json::member("body_bytes_sent", &R::BodyBytesSent),
                    json::member("request_time_seconds", &R::RequestTime)};
}

constexpr auto jsonMembers(const UpstreamSeries*) {
  using R = UpstreamSeries;
  return std::tuple{json::member("upstream_addr", &R::UpstreamAddr),
                    json::member("upstream_status", &R::UpstreamStatus),
                    json::member("status_class", &R::StatusClass), json::member("requests", &R::Requests),
                    json::member("upstream_response_time_seconds", &R::UpstreamResponseTime)};
}

constexpr auto jsonMembers(const TopItem*) {
  return std::tuple{json::member("key", &TopItem::Key), json::member("count", &TopItem::Count)};
}

constexpr auto jsonMembers(const RiskSummary*) {
  using R = RiskSummary;
  return std::tuple{json::member("risk_score", &R::RiskScore),
                    json::member("http_error_ratio", &R::HTTPErrorRatio),
                    json::member("waf_blocked_ratio", &R::WAFBlockedRatio),
                    json::member("waf_events_per_http_event", &R::WAFEventsPerHTTPEvent),
                    json::member("signals", &R::Signals, json::Empty::Array)};
}

}  // namespace qv
