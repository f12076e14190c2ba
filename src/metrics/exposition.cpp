/*
 * Builds the text of one scrape by appending to a caller-owned string. WritePrometheus supplies
 * the current time to WritePrometheusAt, which reserves space, creates the set of seen names and
 * calls the family writers one after another; those defined here cover the agent, logs, geo data,
 * nginx and upstream health. They read the snapshot and change nothing but the output and that
 * set, which they must share for HELP and TYPE lines to appear once per family.
 */
#include "metrics/exposition.h"

#include "metrics/families.h"
#include "metrics/prom_writer.h"

namespace qv {

namespace {

void emitAgentAndConfig(std::string& out, SeenNames& seen, std::string_view version, std::string_view build,
                        const MetricsSnapshot& s, Time at) {
  PromLabels info{{"build", std::string(build)}, {"version", std::string(version)}};
  writeMetric(out, seen, family::kAgentBuildInfo, 1, &info);
  // Converts nanoseconds to seconds in floating point, which keeps the fraction: 90,500,000,000 ns
  // gives 90.5.
  writeMetric(out, seen, family::kAgentUptimeSeconds, static_cast<double>(nanosBetween(s.Started, at)) / 1e9);
  writeMetric(out, seen, family::kConfigTestsTotal, num(s.Runtime.ConfigTests));
  writeMetric(out, seen, family::kConfigReloadsTotal, num(s.Runtime.Reloads));
  writeMetric(out, seen, family::kConfigReloadFailuresTotal, num(s.Runtime.ReloadFailures));
  writeMetric(out, seen, family::kConfigRollbacksTotal, num(s.Runtime.Rollbacks));
  writeMetric(out, seen, family::kConfigRollbackFailuresTotal, num(s.Runtime.RollbackFailures));
  writeMetric(out, seen, family::kGeneratedConfigFiles, num(s.Generated.Files));
  writeMetric(out, seen, family::kGeneratedConfigBytes, num(s.Generated.Bytes));
  // A zero time means there is no modification date to report, so the sample is left out instead
  // of exposing a meaningless timestamp. The family then has no HELP or TYPE lines either.
  if (!s.Generated.LastModified.isZero())
    writeMetric(out, seen, family::kGeneratedConfigLastModifiedTimestampSeconds, num(s.Generated.LastModified.unixSec));
}

void emitLogFiles(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  PromLabels labels;
  auto& log = labels["log"];
  for (const auto& [name, f] : s.LogFiles) {
    log = name;
    writeMetric(out, seen, family::kLogFileExists, boolFloat(f.Exists), &labels);
    writeMetric(out, seen, family::kLogFileSizeBytes, num(f.Size), &labels);
    writeMetric(out, seen, family::kLogLastEventAgeSeconds, f.LastEventAge, &labels);
  }
  // This is a second map with its own keys: a log present in one map alone gets just that map's
  // samples.
  for (const auto& [name, l] : s.Logs) {
    log = name;
    writeMetric(out, seen, family::kLogReadBytesTotal, num(l.BytesRead), &labels);
    writeMetric(out, seen, family::kLogLagBytes, num(l.LagBytes), &labels);
    writeMetric(out, seen, family::kLogRotationsTotal, num(l.Rotations), &labels);
    writeMetric(out, seen, family::kLogTruncationsTotal, num(l.Truncations), &labels);
    writeMetric(out, seen, family::kLogLinesCutTotal, num(l.LinesCut), &labels);
    writeMetric(out, seen, family::kLogMessagesOmittedTotal, num(l.MessagesOmitted), &labels);
    // The test is negated so that the gauge is raised while an error text is present and drops
    // once the text is empty.
    writeMetric(out, seen, family::kLogOffsetSaveFailing, boolFloat(!l.OffsetError.empty()), &labels);
  }
}

// One sample per map that reached its label bound, by log and map.
void emitLabelOverflows(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  PromLabels labels;
  auto& log = labels["log"];
  auto& breakdown = labels["breakdown"];
  for (const LabelOverflow& o : s.Overflows) {
    log = o.Log;
    breakdown = o.Breakdown;
    writeMetric(out, seen, family::kTelemetryLabelOverflowTotal, num(o.Events), &labels);
  }
}

void emitHostAndGeo(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  writeMetric(out, seen, family::kHostNginxWorkers, num(s.Host.WorkerCount));
  writeMetric(out, seen, family::kGeoEnabled, boolFloat(s.Geo.Enabled));
  writeMetric(out, seen, family::kGeoLookupsTotal, num(s.Geo.Lookups));
  writeMetric(out, seen, family::kGeoCacheHitsTotal, num(s.Geo.CacheHits));
  writeMetric(out, seen, family::kGeoCacheMissesTotal, num(s.Geo.CacheMisses));
  writeMetric(out, seen, family::kGeoLookupErrorsTotal, num(s.Geo.Errors));
  // The counters above are written even when geo lookups are disabled, but a breakdown with an
  // empty map writes nothing.
  writeBreakdown(out, seen, family::kGeoEventsTotal, "country", s.Geo.ByCountry);
  writeBreakdown(out, seen, family::kGeoNetworkEventsTotal, "network", s.Geo.ByNetwork);
}

void emitNginxAndExporter(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  const auto& n = s.Nginx;
  writeMetric(out, seen, family::kNginxUp, boolFloat(n.Up));
  // The connection figures are written whatever Up says, so a reader has to check kNginxUp before
  // relying on them.
  writeMetric(out, seen, family::kNginxConnectionsActive, num(n.Active));
  writeMetric(out, seen, family::kNginxConnectionsReading, num(n.Reading));
  writeMetric(out, seen, family::kNginxConnectionsWriting, num(n.Writing));
  writeMetric(out, seen, family::kNginxConnectionsWaiting, num(n.Waiting));
  writeMetric(out, seen, family::kNginxConnectionsAcceptedTotal, num(n.Accepts));
  writeMetric(out, seen, family::kNginxConnectionsHandledTotal, num(n.Handled));
  writeMetric(out, seen, family::kNginxHTTPRequestsTotal, num(n.Requests));
  writeMetric(out, seen, family::kExporterRunning, boolFloat(s.Exporter.Running));
  writeMetric(out, seen, family::kExporterRestartsTotal, num(s.Exporter.Restarts));
}

void emitUpstreamHealth(std::string& out, SeenNames& seen, const MetricsSnapshot& s) {
  // Two label sets are needed because the inventory count has one value per upstream and the
  // health samples one per peer. An upstream without peers still writes an inventory count of 0.
  PromLabels inv;
  auto& name = inv["upstream"];
  PromLabels peer;
  auto& peerName = peer["peer"];
  auto& peerUpstream = peer["upstream"];
  for (const auto& u : s.Upstreams) {
    name = u.Name;
    writeMetric(out, seen, family::kUpstreamInventoryPeers, num(static_cast<uint64_t>(u.Peers.size())), &inv);
    for (const auto& p : u.Peers) {
      peerName = p.Peer;
      // Taken from the peer record and not from the enclosing u.Name.
      peerUpstream = p.Upstream;
      writeMetric(out, seen, family::kUpstreamHealthUp, boolFloat(p.Up), &peer);
      writeMetric(out, seen, family::kUpstreamHealthStatus, num(p.Status), &peer);
      writeMetric(out, seen, family::kUpstreamHealthLatencySeconds, p.Latency, &peer);
      writeMetric(out, seen, family::kUpstreamHealthConsecutiveFailures, num(p.ConsecutiveFail), &peer);
    }
  }
}

}  // namespace

// The time passed in affects the uptime alone. As a size example, 10 HTTP and 5 upstream series
// reserve 65,536 + 15 * 2,200 = 98,536 bytes beyond what the string already holds. The reservation
// is no limit, and earlier text stays in front.
void WritePrometheusAt(std::string& out, std::string_view version, std::string_view build,
                       const MetricsSnapshot& snap, Time at) {
  // Room for the fixed families plus about two kilobytes per series (a
  // request counter and a thirteen-bucket histogram).
  out.reserve(out.size() + 64 * 1024 +
              (snap.HTTPSeries.size() + snap.UpstreamSeries.size()) * 2200);
  // Starts empty on each call; keeping it between scrapes would drop the HELP and TYPE lines from
  // the second one.
  SeenNames seen;
  emitAgentAndConfig(out, seen, version, build, snap, at);
  emitLogFiles(out, seen, snap);
  emitLabelOverflows(out, seen, snap);
  emitHostAndGeo(out, seen, snap);
  emitAccessPrometheus(out, seen, snap);
  emitWAFPrometheus(out, seen, snap);
  emitAdvancedPrometheus(out, seen, snap);
  emitNginxAndExporter(out, seen, snap);
  emitUpstreamHealth(out, seen, snap);
}

void WritePrometheus(std::string& out, std::string_view version, std::string_view build,
                     const MetricsSnapshot& snap) {
  WritePrometheusAt(out, version, build, snap, now());
}

}  // namespace qv
