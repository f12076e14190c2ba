// Records of the telemetry store and its read operations: log status, the
// access and WAF summaries, per-key series, recent access samples, the status
// document, top-list items, the risk summary and the metrics snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "telemetry/count_map.h"
#include "geo/geo_resolver.h"
#include "telemetry/histogram.h"
#include "telemetry/label_bound.h"
#include "telemetry/runtime_records.h"

namespace qv {

// Ingestion status of one log.
struct LogStatus {
  std::string Path;
  uint64_t Events = 0;
  uint64_t ParseErrors = 0;
  Time LastEventAt;       // agent clock of the last recorded event; zero time until then
  std::string LastError;  // last parse error, cleared by every recorded event
  // What the log's tailer counted since the agent started (a telemetry reset
  // keeps these and the offset error).
  uint64_t BytesRead = 0;
  int64_t LagBytes = 0;      // bytes written to the followed file and not read yet
  uint64_t Rotations = 0;    // times the path came to name another file
  uint64_t Truncations = 0;  // times the file was cut or rewritten in place
  uint64_t LinesCut = 0;     // lines over the length limit
  uint64_t MessagesOmitted = 0;  // rule messages left out of over-long audit lines
  std::string OffsetError;   // why the read position cannot be saved; empty when it can

  friend bool operator==(const LogStatus&, const LogStatus&) = default;
};

// What a log's tailer counted, as it reports it after every poll.
struct LogReading {
  uint64_t BytesRead = 0;
  int64_t LagBytes = 0;
  uint64_t Rotations = 0;
  uint64_t Truncations = 0;
  uint64_t LinesCut = 0;
};

// Copies the tailer's figures into a log status.
void applyReading(LogStatus& s, const LogReading& r);
// Carries what a telemetry reset keeps (the tailer's figures and the offset error) from `from` to `to`.
void keepReading(const LogStatus& from, LogStatus& to);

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

// Compact copy of one access event as kept in the recent list.
struct AccessSample {
  std::string Timestamp;  // the line's own time text, else the recording time (RFC 3339)
  std::string RequestID;
  std::string ServerName;  // server label
  std::string Host;
  std::string RemoteAddr;
  std::string Method;  // normalised
  std::string URI;
  std::string RequestURI;
  std::string Args;
  int64_t Status = 0;
  std::string StatusClass;
  double RequestTime = 0;
  int64_t BytesSent = 0;
  int64_t RequestLength = 0;
  std::string UpstreamAddr;
  std::string UpstreamStatus;
  std::string CacheStatus;
  std::string UserAgent;
  std::string SSLProtocol;  // labels from here on
  std::string SSLCipher;
  std::string SSLReused;
  std::string ServerPort;
  std::string LocationName;
  std::string PolicyName;
  std::string UpstreamName;
  std::string SiteName;
  std::string RouteName;
  GeoInfo Geo;
  uint64_t TextBytesOmitted = 0;  // bytes cut off its texts (kSampleTextBytes)

  friend bool operator==(const AccessSample&, const AccessSample&) = default;
};

// The status document.
struct StatusResponse {
  std::string Product;
  std::string Version;
  std::string Build;
  Time Started;
  std::string Uptime;
  std::string Config;
  std::string Health;  // "healthy" or "degraded"
  NginxStubStatus Nginx;
  ExporterStatus Exporter;
  std::map<std::string, LogStatus> Logs;  // "access", "modsecurity_audit"
  AccessSummary HTTP;
  WAFSummary WAF;
  RuntimeCounters Runtime;
  GeneratedConfigSummary Generated;
  LogFilesMap LogFiles;
  std::vector<UpstreamInventory> Upstreams;  // [] when empty
  HostSummary Host;
  GeoSummary Geo;
  std::map<std::string, std::string> Paths;
};

// Product name written in the status document.
inline constexpr std::string_view kProductName = "Palvex Quorvantil Agent";

// One entry of a top list.
struct TopItem {
  std::string Key;
  uint64_t Count = 0;

  friend bool operator==(const TopItem&, const TopItem&) = default;
};

// Top n items of a count map (all when n < 1): count descending, then key
// ascending by byte.
std::vector<TopItem> topItems(const CountMap& m, int64_t n);

// Overall risk estimate from the access and WAF counters.
struct RiskSummary {
  double RiskScore = 0;
  double HTTPErrorRatio = 0;
  double WAFBlockedRatio = 0;
  double WAFEventsPerHTTPEvent = 0;
  std::vector<std::string> Signals;  // [] when empty

  friend bool operator==(const RiskSummary&, const RiskSummary&) = default;
};

// Self-contained copy of everything the Prometheus exposition needs (no JSON form).
struct MetricsSnapshot {
  Time Started;
  uint64_t AccessParseErrors = 0;
  uint64_t AuditParseErrors = 0;
  NginxStubStatus Nginx;
  ExporterStatus Exporter;
  AccessSummary HTTP;
  std::vector<qv::HTTPSeries> HTTPSeries;  // sorted by ServerName+Method+StatusClass
  std::vector<qv::HTTPSeries> LocationSeries;  // no defined order
  std::vector<qv::HTTPSeries> PolicySeries;    // no defined order
  std::vector<qv::UpstreamSeries> UpstreamSeries;  // sorted by UpstreamAddr+StatusClass
  WAFSummary WAF;
  std::vector<LabelOverflow> Overflows;  // maps past their bound: access first, each log's in first-overflow order
  RuntimeCounters Runtime;
  GeneratedConfigSummary Generated;
  LogFilesMap LogFiles;
  std::map<std::string, LogStatus> Logs;  // "access", "modsecurity_audit"
  std::vector<UpstreamInventory> Upstreams;
  HostSummary Host;
  GeoSummary Geo;

  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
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
                    json::member("last_error", &R::LastError, json::Empty::Omit),
                    json::member("bytes_read", &R::BytesRead, json::Empty::Omit),
                    json::member("lag_bytes", &R::LagBytes, json::Empty::Omit),
                    json::member("rotations", &R::Rotations, json::Empty::Omit),
                    json::member("truncations", &R::Truncations, json::Empty::Omit),
                    json::member("lines_cut", &R::LinesCut, json::Empty::Omit),
                    json::member("messages_omitted", &R::MessagesOmitted, json::Empty::Omit),
                    json::member("offset_error", &R::OffsetError, json::Empty::Omit)};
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

constexpr auto jsonMembers(const AccessSample*) {
  using R = AccessSample;
  using json::Empty;
  return std::tuple{json::member("timestamp", &R::Timestamp),
                    json::member("request_id", &R::RequestID),
                    json::member("server_name", &R::ServerName),
                    json::member("host", &R::Host),
                    json::member("remote_addr", &R::RemoteAddr),
                    json::member("method", &R::Method),
                    json::member("uri", &R::URI),
                    json::member("request_uri", &R::RequestURI),
                    json::member("args", &R::Args, Empty::Omit),
                    json::member("status", &R::Status),
                    json::member("status_class", &R::StatusClass),
                    json::member("request_time", &R::RequestTime),
                    json::member("bytes_sent", &R::BytesSent),
                    json::member("request_length", &R::RequestLength),
                    json::member("upstream_addr", &R::UpstreamAddr, Empty::Omit),
                    json::member("upstream_status", &R::UpstreamStatus, Empty::Omit),
                    json::member("cache_status", &R::CacheStatus, Empty::Omit),
                    json::member("user_agent", &R::UserAgent, Empty::Omit),
                    json::member("ssl_protocol", &R::SSLProtocol, Empty::Omit),
                    json::member("ssl_cipher", &R::SSLCipher, Empty::Omit),
                    json::member("ssl_session_reused", &R::SSLReused, Empty::Omit),
                    json::member("server_port", &R::ServerPort, Empty::Omit),
                    json::member("location_name", &R::LocationName, Empty::Omit),
                    json::member("policy_name", &R::PolicyName, Empty::Omit),
                    json::member("upstream_name", &R::UpstreamName, Empty::Omit),
                    json::member("site_name", &R::SiteName, Empty::Omit),
                    json::member("route_name", &R::RouteName, Empty::Omit),
                    json::member("geo", &R::Geo),
                    json::member("text_bytes_omitted", &R::TextBytesOmitted, Empty::Omit)};
}

constexpr auto jsonMembers(const StatusResponse*) {
  using R = StatusResponse;
  return std::tuple{json::member("product", &R::Product),
                    json::member("version", &R::Version),
                    json::member("build", &R::Build),
                    json::member("started", &R::Started),
                    json::member("uptime", &R::Uptime),
                    json::member("config", &R::Config),
                    json::member("health", &R::Health),
                    json::member("nginx", &R::Nginx),
                    json::member("exporter", &R::Exporter),
                    json::member("logs", &R::Logs),
                    json::member("http", &R::HTTP),
                    json::member("waf", &R::WAF),
                    json::member("runtime", &R::Runtime),
                    json::member("generated", &R::Generated),
                    json::member("log_files", &R::LogFiles),
                    json::member("upstreams", &R::Upstreams, json::Empty::Array),
                    json::member("host", &R::Host),
                    json::member("geo", &R::Geo),
                    json::member("paths", &R::Paths)};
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
