/*
 * Turns one metrics snapshot into the derived families of the exposition. emitAdvancedPrometheus
 * runs the writers in a fixed sequence; all but the coverage writer first hand their part of the
 * snapshot to an analytics function that condenses it into summaries, then write those as samples.
 * Zone and upstream writers share statusClassLoop, which adds one more label to the caller's set.
 * The output string and the set of seen names pass through every writer, so HELP and TYPE lines
 * come once per family.
 */
#include "analytics/cache_tls.h"
#include "analytics/coverage.h"
#include "analytics/security.h"
#include "analytics/upstream_traffic.h"
#include "analytics/zones.h"
#include "metrics/families.h"

namespace qv {

namespace {

// One sample per status class of a zone or upstream, with the block's labels.
void statusClassLoop(std::string& out, SeenNames& seen, const MetricFamily& f, const PromLabels& base,
                     const std::map<std::string, uint64_t>& classes) {
  // Works on a copy so that the caller's label set never gains status_class; the callers reuse
  // theirs for the next zone or upstream, whose plain samples must not carry it.
  PromLabels labels = copyLabels(&base);
  auto& cls = labels["status_class"];
  for (const auto& [k, n] : classes) {
    cls = k;
    writeMetric(out, seen, f, num(n), &labels);
  }
}

// Builds the label set once and rewrites the zone value through a reference for each summary. A
// zone with four status classes yields eleven samples: seven fixed ones plus four responses. With
// no summaries nothing is written, HELP and TYPE included.
void emitServerZones(std::string& out, SeenNames& seen, const std::vector<HTTPSeries>& series) {
  PromLabels labels;
  auto& zone = labels["zone"];
  for (const HTTPZoneSummary& z : httpZonesFromSnapshot(series)) {
    zone = z.Zone;
    writeMetric(out, seen, family::kHTTPZoneRequestsTotal, num(z.Requests), &labels);
    writeMetric(out, seen, family::kHTTPZoneErrorRatio, z.ErrorRatio, &labels);
    writeMetric(out, seen, family::kHTTPZoneBytesSentTotal, num(z.BytesSent), &labels);
    writeMetric(out, seen, family::kHTTPZoneRequestTimeP50Seconds, z.RequestTime.P50, &labels);
    writeMetric(out, seen, family::kHTTPZoneRequestTimeP90Seconds, z.RequestTime.P90, &labels);
    writeMetric(out, seen, family::kHTTPZoneRequestTimeP95Seconds, z.RequestTime.P95, &labels);
    writeMetric(out, seen, family::kHTTPZoneRequestTimeP99Seconds, z.RequestTime.P99, &labels);
    statusClassLoop(out, seen, family::kHTTPZoneResponsesTotal, labels, z.StatusClasses);
  }
}

// Location and policy zones share one shape: requests, error ratio, p95, responses.
struct ZoneBlock {
  // Name of the label, turned into a std::string key; the zone's own name becomes its value.
  std::string_view label;
  const MetricFamily& requests;
  const MetricFamily& errorRatio;
  const MetricFamily& p95;
  const MetricFamily& responses;
};

void emitZoneBlock(std::string& out, SeenNames& seen, const ZoneBlock& b, const std::vector<HTTPSeries>& series) {
  PromLabels labels;
  auto& zone = labels[std::string(b.label)];
  for (const HTTPZoneSummary& z : httpZonesFromSnapshot(series)) {
    zone = z.Zone;
    writeMetric(out, seen, b.requests, num(z.Requests), &labels);
    writeMetric(out, seen, b.errorRatio, z.ErrorRatio, &labels);
    writeMetric(out, seen, b.p95, z.RequestTime.P95, &labels);
    statusClassLoop(out, seen, b.responses, labels, z.StatusClasses);
  }
}

// The four families have one type, so the compiler accepts them in a wrong order. They must follow
// the fields of ZoneBlock, with responses last, whereas family_table.h declares responses second.
constexpr ZoneBlock kLocationBlock{"location", family::kHTTPLocationZoneRequestsTotal,
                                   family::kHTTPLocationZoneErrorRatio, family::kHTTPLocationZoneRequestTimeP95Seconds,
                                   family::kHTTPLocationZoneResponsesTotal};

constexpr ZoneBlock kPolicyBlock{"policy", family::kHTTPPolicyZoneRequestsTotal, family::kHTTPPolicyZoneErrorRatio,
                                 family::kHTTPPolicyZoneRequestTimeP95Seconds, family::kHTTPPolicyZoneResponsesTotal};

// These samples carry just the upstream label, plus status_class on responses; emitUpstreamHealth
// in exposition.cpp labels its health samples with peer as well.
void emitUpstreamPeers(std::string& out, SeenNames& seen, const std::vector<UpstreamSeries>& series) {
  PromLabels labels;
  auto& upstream = labels["upstream"];
  for (const UpstreamTrafficSummary& u : upstreamTrafficFromSnapshot(series)) {
    upstream = u.Upstream;
    writeMetric(out, seen, family::kUpstreamPeerRequestsTotal, num(u.Requests), &labels);
    writeMetric(out, seen, family::kUpstreamPeerFailRatio, u.FailRatio, &labels);
    writeMetric(out, seen, family::kUpstreamPeerResponseTimeP95Seconds, u.ResponseTime.P95, &labels);
    statusClassLoop(out, seen, family::kUpstreamPeerResponsesTotal, labels, u.StatusClasses);
  }
}

void emitCache(std::string& out, SeenNames& seen, const AccessSummary& http) {
  CacheSummary c = cacheSummaryFromMap(http.ByCacheStatus);
  writeMetric(out, seen, family::kCacheRequestsTotal, num(c.Total));
  writeMetric(out, seen, family::kCacheHitRatio, c.HitRatio);
  writeMetric(out, seen, family::kCacheMissRatio, c.MissRatio);
  writeMetric(out, seen, family::kCacheBypassRatio, c.BypassRatio);
}

void emitSecurity(std::string& out, SeenNames& seen, const AccessSummary& http, const WAFSummary& waf) {
  SecurityInsights s = securityInsightsFromSummaries(http, waf);
  writeMetric(out, seen, family::kSecurityRiskScore, s.RiskScore);
  writeMetric(out, seen, family::kSecurityAttackDiversity, static_cast<double>(s.AttackDiversity));
  writeMetric(out, seen, family::kSecurityHighSeverityEventsTotal, num(s.HighSeverityEvents));
  writeMetric(out, seen, family::kSecurityCRSMisconfigurationEventsTotal, num(s.CRSMisconfigurationEvents));
  writeMetric(out, seen, family::kSecurityFalsePositiveCandidatesTotal, num(s.FalsePositiveCandidates));
  writeMetric(out, seen, family::kSecurityAverageAnomalyScore, s.AverageAnomalyScore);
}

// Writes a constant 1 per row, as the information sits in the three labels. References to all
// three values are taken before the loop, so PromLabels has to keep them valid while further keys
// are inserted.
void emitCoverage(std::string& out, SeenNames& seen) {
  PromLabels labels;
  auto& feature = labels["feature"];
  auto& source = labels["source"];
  auto& status = labels["status"];
  for (const MetricCoverageFeature& row : MetricCoverage().Items) {
    feature = row.Feature;
    source = row.Source;
    status = row.Status;
    writeMetric(out, seen, family::kMetricCoverage, 1, &labels);
  }
}

}  // namespace

// Location and policy zones are summarised from their own series lists and not from HTTPSeries.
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
