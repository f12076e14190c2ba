#include "analytics/cache_tls.h"
#include "analytics/coverage.h"
#include "analytics/security.h"
#include "analytics/upstream_traffic.h"
#include "analytics/zones.h"
#include "metrics/families.h"

namespace qv {

namespace {

double num(uint64_t v) { return static_cast<double>(v); }

// One sample per status class of a zone or upstream, with the block's labels.
void statusClassLoop(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                     const PromLabels& base, const std::map<std::string, uint64_t>& classes) {
  PromLabels labels = copyLabels(&base);
  auto& cls = labels["status_class"];
  for (const auto& [k, n] : classes) {
    cls = k;
    writeMetric(out, seen, name, help, "counter", num(n), &labels);
  }
}

void emitServerZones(std::string& out, SeenNames& seen, const std::vector<HTTPSeries>& series) {
  PromLabels labels;
  auto& zone = labels["zone"];
  for (const HTTPZoneSummary& z : httpZonesFromSnapshot(series)) {
    zone = z.Zone;
    writeMetric(out, seen, "quorvantil_http_zone_requests_total", "HTTP requests by emulated nginx server zone",
                "counter", num(z.Requests), &labels);
    writeMetric(out, seen, "quorvantil_http_zone_error_ratio", "HTTP error ratio by emulated nginx server zone",
                "gauge", z.ErrorRatio, &labels);
    writeMetric(out, seen, "quorvantil_http_zone_bytes_sent_total", "HTTP bytes sent by emulated nginx server zone",
                "counter", num(z.BytesSent), &labels);
    writeMetric(out, seen, "quorvantil_http_zone_request_time_p50_seconds",
                "Approximate p50 request time by emulated nginx server zone", "gauge", z.RequestTime.P50, &labels);
    writeMetric(out, seen, "quorvantil_http_zone_request_time_p90_seconds",
                "Approximate p90 request time by emulated nginx server zone", "gauge", z.RequestTime.P90, &labels);
    writeMetric(out, seen, "quorvantil_http_zone_request_time_p95_seconds",
                "Approximate p95 request time by emulated nginx server zone", "gauge", z.RequestTime.P95, &labels);
    writeMetric(out, seen, "quorvantil_http_zone_request_time_p99_seconds",
                "Approximate p99 request time by emulated nginx server zone", "gauge", z.RequestTime.P99, &labels);
    statusClassLoop(out, seen, "quorvantil_http_zone_responses_total",
                    "HTTP responses by emulated nginx server zone and status class", labels, z.StatusClasses);
  }
}

// Location and policy zones share one shape: requests, error ratio, p95, responses.
struct ZoneBlock {
  std::string_view label;
  std::string_view requests, requestsHelp;
  std::string_view errorRatio, errorRatioHelp;
  std::string_view p95, p95Help;
  std::string_view responses, responsesHelp;
};

void emitZoneBlock(std::string& out, SeenNames& seen, const ZoneBlock& b, const std::vector<HTTPSeries>& series) {
  PromLabels labels;
  auto& zone = labels[std::string(b.label)];
  for (const HTTPZoneSummary& z : httpZonesFromSnapshot(series)) {
    zone = z.Zone;
    writeMetric(out, seen, b.requests, b.requestsHelp, "counter", num(z.Requests), &labels);
    writeMetric(out, seen, b.errorRatio, b.errorRatioHelp, "gauge", z.ErrorRatio, &labels);
    writeMetric(out, seen, b.p95, b.p95Help, "gauge", z.RequestTime.P95, &labels);
    statusClassLoop(out, seen, b.responses, b.responsesHelp, labels, z.StatusClasses);
  }
}

constexpr ZoneBlock kLocationBlock{
    "location",
    "quorvantil_http_location_zone_requests_total",
    "HTTP requests by Quorvantil location zone",
    "quorvantil_http_location_zone_error_ratio",
    "HTTP error ratio by Quorvantil location zone",
    "quorvantil_http_location_zone_request_time_p95_seconds",
    "Approximate p95 request time by Quorvantil location zone",
    "quorvantil_http_location_zone_responses_total",
    "HTTP responses by Quorvantil location zone and status class",
};

constexpr ZoneBlock kPolicyBlock{
    "policy",
    "quorvantil_http_policy_zone_requests_total",
    "HTTP requests by Quorvantil policy zone",
    "quorvantil_http_policy_zone_error_ratio",
    "HTTP error ratio by Quorvantil policy zone",
    "quorvantil_http_policy_zone_request_time_p95_seconds",
    "Approximate p95 request time by Quorvantil policy zone",
    "quorvantil_http_policy_zone_responses_total",
    "HTTP responses by Quorvantil policy zone and status class",
};

void emitUpstreamPeers(std::string& out, SeenNames& seen, const std::vector<UpstreamSeries>& series) {
  PromLabels labels;
  auto& upstream = labels["upstream"];
  for (const UpstreamTrafficSummary& u : upstreamTrafficFromSnapshot(series)) {
    upstream = u.Upstream;
    writeMetric(out, seen, "quorvantil_upstream_peer_requests_total", "Upstream peer requests from access log",
                "counter", num(u.Requests), &labels);
    writeMetric(out, seen, "quorvantil_upstream_peer_fail_ratio", "Upstream peer fail ratio from access log", "gauge",
                u.FailRatio, &labels);
    writeMetric(out, seen, "quorvantil_upstream_peer_response_time_p95_seconds",
                "Approximate p95 upstream response time by peer", "gauge", u.ResponseTime.P95, &labels);
    statusClassLoop(out, seen, "quorvantil_upstream_peer_responses_total", "Upstream peer responses by status class",
                    labels, u.StatusClasses);
  }
}

void emitCache(std::string& out, SeenNames& seen, const AccessSummary& http) {
  CacheSummary c = cacheSummaryFromMap(http.ByCacheStatus);
  writeMetric(out, seen, "quorvantil_cache_requests_total", "HTTP cache-classified requests", "counter", num(c.Total),
              nullptr);
  writeMetric(out, seen, "quorvantil_cache_hit_ratio", "HTTP cache hit ratio", "gauge", c.HitRatio, nullptr);
  writeMetric(out, seen, "quorvantil_cache_miss_ratio", "HTTP cache miss ratio", "gauge", c.MissRatio, nullptr);
  writeMetric(out, seen, "quorvantil_cache_bypass_ratio", "HTTP cache bypass ratio", "gauge", c.BypassRatio, nullptr);
}

void emitSecurity(std::string& out, SeenNames& seen, const AccessSummary& http, const WAFSummary& waf) {
  SecurityInsights s = securityInsightsFromSummaries(http, waf);
  writeMetric(out, seen, "quorvantil_security_risk_score", "Quorvantil calculated security risk score 0-100", "gauge",
              s.RiskScore, nullptr);
  writeMetric(out, seen, "quorvantil_security_attack_diversity", "Count of distinct high-level attack categories",
              "gauge", static_cast<double>(s.AttackDiversity), nullptr);
  writeMetric(out, seen, "quorvantil_security_high_severity_events_total", "High severity WAF message events",
              "counter", num(s.HighSeverityEvents), nullptr);
  writeMetric(out, seen, "quorvantil_security_crs_misconfiguration_events_total",
              "CRS misconfiguration events such as rule 901001", "counter", num(s.CRSMisconfigurationEvents), nullptr);
  writeMetric(out, seen, "quorvantil_security_false_positive_candidates_total",
              "WAF events that deserve false-positive/noise review", "counter", num(s.FalsePositiveCandidates),
              nullptr);
  writeMetric(out, seen, "quorvantil_security_average_anomaly_score",
              "Average inbound anomaly score across scoring WAF events", "gauge", s.AverageAnomalyScore, nullptr);
}

void emitCoverage(std::string& out, SeenNames& seen) {
  PromLabels labels;
  auto& feature = labels["feature"];
  auto& source = labels["source"];
  auto& status = labels["status"];
  for (const MetricCoverageFeature& row : MetricCoverage().Items) {
    feature = row.Feature;
    source = row.Source;
    status = row.Status;
    writeMetric(out, seen, "quorvantil_metric_coverage", "Static Quorvantil metric coverage capability map", "gauge", 1,
                &labels);
  }
}

}  // namespace

void emitAdvancedPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  emitServerZones(out, seen, snap.HTTPSeries);
  emitZoneBlock(out, seen, kLocationBlock, snap.LocationSeries);
  emitZoneBlock(out, seen, kPolicyBlock, snap.PolicySeries);
  emitUpstreamPeers(out, seen, snap.UpstreamSeries);
  emitCache(out, seen, snap.HTTP);
  emitSecurity(out, seen, snap.HTTP, snap.WAF);
  emitCoverage(out, seen);
}

}  // namespace qv
