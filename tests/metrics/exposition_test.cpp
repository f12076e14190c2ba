/*
 * Checks the Prometheus text written from a MetricsSnapshot. The tests build a snapshot by hand,
 * either the filled one from smallSnapshot or a nearly empty one with just the fields under test,
 * and turn it into text through render, which fixes version, build and clock so that the output is
 * reproducible. The text is then compared as a whole with a golden file, or searched for whole
 * sample lines with hasLine and for announced families with hasName. The last test calls
 * WritePrometheus on the real clock instead.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qv {
namespace {

// Builds one series row. The request count n and the list of times are independent, so callers
// keep them in step themselves: three requests go with three times. The first argument lands in
// ServerName even when the row is used as a location series.
HTTPSeries httpSeries(const char* first, const char* method, const char* cls, uint64_t n,
                      std::initializer_list<double> times, uint64_t bytes) {
  HTTPSeries s;
  s.ServerName = first;
  s.Method = method;
  s.StatusClass = cls;
  s.Requests = n;
  s.BytesSent = bytes;
  // The histogram has to exist with its buckets before the loop below observes into it.
  s.RequestTime = newHistogram();
  for (double t : times) observe(s.RequestTime, t);
  return s;
}

// A small state whose whole exposition is known from the family tables.
MetricsSnapshot smallSnapshot() {
  MetricsSnapshot s;
  // Paired with the clock in render: 1062.5 less 1000 gives an uptime of 62.5 seconds.
  s.Started = Time::fromUnix(1000);
  // Filled by position, as are the log file rows below, so reordering the members of these structs
  // would move the numbers to other metrics without a compile error.
  s.Runtime = {3, 2, 1, 0, 0};
  s.Generated.Files = 4;
  s.Generated.Bytes = 2048;
  s.Generated.LastModified = Time::fromUnix(1700000000);
  s.LogFiles["access"] = {"/var/log/a", true, 1234, {}, 1.5, {}, ""};
  s.LogFiles["modsecurity_audit"] = {"/var/log/b", false, 0, {}, 0, {}, ""};
  LogStatus& access = s.Logs["access"];
  access.BytesRead = 4096;
  access.LagBytes = 12;
  access.Rotations = 1;
  access.LinesCut = 2;
  LogStatus& audit = s.Logs["modsecurity_audit"];
  audit.Truncations = 3;
  audit.LinesCut = 1;
  audit.MessagesOmitted = 7;
  audit.OffsetError = "open /var/lib/quorvantil/audit.offset: permission denied";
  s.Host.WorkerCount = 2;
  s.Geo.Enabled = true;
  s.Geo.Lookups = 5;
  s.Geo.CacheHits = 3;
  s.Geo.CacheMisses = 2;
  // The geo numbers agree with one another: 3 hits and 2 misses make the 5 lookups, and both
  // breakdowns add up to 5 as well.
  s.Geo.ByCountry = {{"ru", 1}, {"de", 2}, {"unknown", 2}};
  s.Geo.ByNetwork = {{"public", 3}, {"private", 2}};
  s.AccessParseErrors = 1;

  AccessSummary& h = s.HTTP;
  // Replaces the whole summary, so it must come before the assignments below. h is a reference,
  // which means these writes go straight into s.
  h = newAccessSummary();
  h.TotalEvents = 4;
  h.ErrorEvents = 1;
  h.BlockedByWAF = 1;
  // The status, class, method, server and host maps each add up to the 4 total events. The
  // upstream and cache maps add up to 3, since the 403 is modelled as a request that never reached
  // an upstream.
  h.ByStatus = {{"200", 3}, {"403", 1}};
  h.ByStatusClass = {{"2xx", 3}, {"4xx", 1}};
  h.ByMethod = {{"POST", 1}, {"GET", 3}};
  h.ByServer = {{"b", 1}, {"a", 3}};
  // A quote and a backslash in the host, so that the golden text covers the escaping of label
  // values.
  h.ByHost = {{"we\"ird\\host", 4}};
  h.ByTLSProtocol = {{"none", 2}, {"TLSV1_3", 2}};
  h.ByTLSReused = {{"reused", 1}, {"not_reused", 1}, {"none", 2}};
  h.ByCacheStatus = {{"MISS", 2}, {"HIT", 1}};
  h.ByUpstreamStatus = {{"200", 3}};
  h.BytesSent = 4000;
  h.BodyBytesSent = 3000;
  h.RequestLength = 800;
  // 0.015625 is 1/64 and 0.5 is 1/2, both exact in binary, so the sum is exactly 0.546875 and
  // prints without rounding digits.
  for (double t : {0.015625, 0.015625, 0.015625, 0.5}) observe(h.RequestTime, t);
  for (double t : {0.015625, 0.015625, 0.015625}) observe(h.UpstreamTime, t);
  for (int i = 0; i < 4; ++i) {
    // Four equal observations match the byte totals set above: 4 x 200 = 800, 4 x 1000 = 4000 and
    // 4 x 750 = 3000.
    observeCustom(h.RequestLengthHist, sizeBuckets, 200);
    observeCustom(h.BytesSentHist, sizeBuckets, 1000);
    observeCustom(h.BodyBytesHist, sizeBuckets, 750);
  }

  // The two server rows split the same 4 events and 4000 bytes as the summary: 3 with 3000 bytes
  // and 1 with 1000.
  s.HTTPSeries = {httpSeries("a", "GET", "2xx", 3, {0.015625, 0.015625, 0.015625}, 3000),
                  httpSeries("b", "POST", "4xx", 1, {0.5}, 1000)};
  s.LocationSeries = {httpSeries("loc1", "GET", "2xx", 3, {0.015625, 0.015625, 0.015625}, 3000)};
  UpstreamSeries u;
  u.UpstreamAddr = "10.0.0.1:80";
  u.UpstreamStatus = "200";
  u.StatusClass = "2xx";
  u.Requests = 3;
  u.UpstreamResponseTime = newHistogram();
  for (double t : {0.015625, 0.015625, 0.015625}) observe(u.UpstreamResponseTime, t);
  s.UpstreamSeries = {u};

  WAFSummary& w = s.WAF;
  // As with the access summary, this assignment wipes earlier values and has to stay first.
  w = newWAFSummary();
  w.TotalEvents = 2;
  w.BlockedEvents = 1;
  w.DetectedEvents = 1;
  w.MessageMatches = 3;
  // Rules and categories count matches, not events: 2 + 1 gives the 3 message matches from 2
  // events.
  w.ByRule = {{"942100", 2}, {"901001", 1}};
  w.ByCategory = {{"sqli", 2}, {"other", 1}};
  w.BySeverity = {{"critical", 2}};
  w.ByAction = {{"detected", 1}, {"blocked", 1}};
  w.ByStatus = {{"403", 1}, {"200", 1}};
  w.ByAnomalyScore = {{"5", 1}, {"10", 1}};
  // Equals the two observations below, 5 + 10, so the separate sum and the histogram tell the same
  // story.
  w.AnomalyScoreSum = 15;
  observeCustom(w.AnomalyScoreHist, scoreBuckets, 5);
  observeCustom(w.AnomalyScoreHist, scoreBuckets, 10);

  s.Nginx.Up = true;
  s.Nginx.Active = 1;
  s.Nginx.Writing = 1;
  s.Nginx.Accepts = 10;
  s.Nginx.Handled = 10;
  s.Nginx.Requests = 20;
  s.Exporter.Running = false;
  s.Exporter.Restarts = 2;
  UpstreamInventory app;
  app.Name = "app";
  UpstreamPeerHealth p;
  p.Upstream = "app";
  p.Peer = "10.0.0.1:80";
  p.Up = true;
  p.Status = 200;
  p.Latency = 0.042;
  app.Peers = {p};
  // An upstream without peers, to cover the inventory row that has nothing to list.
  UpstreamInventory empty;
  empty.Name = "empty";
  s.Upstreams = {app, empty};
  return s;
}

// Renders with a fixed version, build and time. Golden text and uptime depend on these constants,
// so changing one means changing the golden file too.
std::string render(const MetricsSnapshot& s) {
  std::string out;
  WritePrometheusAt(out, "0.7.0", "1.palvexd13", s, Time::fromUnix(1062, 500000000));
  return out;
}

TEST(WritePrometheus, SmallStateMatchesGoldenFile) {
  // Binary mode keeps the golden bytes as they are, so that line endings take part in the
  // comparison.
  std::ifstream f(std::string(QV_SOURCE_DIR) + "/tests/metrics/testdata/small_state.prom", std::ios::binary);
  ASSERT_TRUE(f) << "golden file missing";
  std::stringstream want;
  want << f.rdbuf();
  std::string got = render(smallSnapshot());
  if (got != want.str()) {
    // Point at the first differing line.
    std::istringstream a(got), b(want.str());
    std::string la, lb;
    int n = 0;
    while (true) {
      ++n;
      // Each read has its own declarator, so both streams advance on every pass. Joining the reads
      // with || would skip the second one and shift the comparison by a line.
      bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
      if (ea && eb) break;
      if (ea || eb || la != lb) {
        ADD_FAILURE() << "line " << n << "\n got: " << (ea ? "<end>" : la) << "\nwant: " << (eb ? "<end>" : lb);
        break;
      }
    }
  }
}

// Matches a complete line. The newline put in front lets the first line match too, and the one
// behind keeps "x 1" from matching "x 10".
bool hasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Looks for the TYPE announcement. The space after the name stops a family from being found
// through a longer name that starts the same way.
bool hasName(const std::string& text, const std::string& name) {
  return text.find("# TYPE " + name + " ") != std::string::npos;
}

// With nothing recorded, plain counters and gauges still appear as 0, while breakdowns without
// keys and ratios with a zero denominator are left out. The cache hit ratio and the risk score
// belong to the first group and are written as 0.
TEST(WritePrometheus, EmptyStateWritesScalarsAndNoBreakdownsOrGuardedRatios) {
  MetricsSnapshot s;
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  std::string out = render(s);
  for (const char* line :
       {"quorvantil_config_tests_total 0", "quorvantil_generated_config_bytes 0", "quorvantil_geo_lookup_errors_total 0",
        "quorvantil_access_events_total 0", "quorvantil_http_request_length_bytes_total 0",
        "quorvantil_http_request_duration_seconds_bucket{le=\"+Inf\"} 0",
        "quorvantil_http_body_bytes_sent_bucket{le=\"16777216\"} 0", "quorvantil_waf_anomaly_score_count 0",
        "quorvantil_waf_anomaly_score_sum_total 0", "quorvantil_cache_hit_ratio 0", "quorvantil_security_risk_score 0",
        "quorvantil_nginx_up 0", "quorvantil_exporter_restarts_total 0",
        "quorvantil_metric_coverage{feature=\"cache\",source=\"$upstream_cache_status\",status=\"implemented\"} 1"})
    EXPECT_TRUE(hasLine(out, line)) << line;
  for (const char* name :
       {"quorvantil_generated_config_last_modified_timestamp_seconds", "quorvantil_log_file_exists",
        "quorvantil_geo_events_total", "quorvantil_http_error_ratio", "quorvantil_tls_session_reuse_ratio",
        "quorvantil_waf_blocked_ratio", "quorvantil_http_status_total", "quorvantil_waf_rule_matches_total",
        "quorvantil_http_requests_total", "quorvantil_upstream_requests_total", "quorvantil_http_zone_requests_total",
        "quorvantil_http_location_zone_requests_total", "quorvantil_http_policy_zone_requests_total",
        "quorvantil_upstream_peer_requests_total", "quorvantil_upstream_inventory_peers"})
    EXPECT_FALSE(hasName(out, name)) << name;
  // No breakdown sample at all: every labelled sample is a bucket, coverage or build info.
  std::istringstream in(out);
  // Comment lines are passed over, since just the samples matter here. Reading line[0] is defined
  // for an empty string as well, where it gives the null character.
  for (std::string line; std::getline(in, line);) {
    if (line[0] == '#' || line.find('{') == std::string::npos) continue;
    // rfind with position 0 can match at the start alone, so it serves as a prefix test.
    bool allowed = line.find("_bucket{le=") != std::string::npos ||
                   line.rfind("quorvantil_metric_coverage{", 0) == 0 ||
                   line.rfind("quorvantil_agent_build_info{", 0) == 0;
    EXPECT_TRUE(allowed) << line;
  }
}

TEST(WritePrometheus, LabelOverflowOnlyForMapsPastTheirBound) {
  MetricsSnapshot s;
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  EXPECT_FALSE(hasName(render(s), "quorvantil_telemetry_label_overflow_total"));
  // The triple is log name, breakdown and count. In the output the labels are sorted, which puts
  // breakdown before log.
  s.Overflows = {{kAccessLogName, "by_host", 7}, {kAccessLogName, "http_series", 3}, {kAuditLogName, "by_tag", 1}};
  const std::string out = render(s);
  EXPECT_TRUE(hasLine(out, "# TYPE quorvantil_telemetry_label_overflow_total counter"));
  for (const char* line : {"quorvantil_telemetry_label_overflow_total{breakdown=\"by_host\",log=\"access\"} 7",
                           "quorvantil_telemetry_label_overflow_total{breakdown=\"http_series\",log=\"access\"} 3",
                           "quorvantil_telemetry_label_overflow_total{breakdown=\"by_tag\",log=\"modsecurity_audit\"} 1"})
    EXPECT_TRUE(hasLine(out, line)) << line;
}

// Non-zero totals switch the guarded ratios on: 0 of 10 is written as 0 rather than left out, 4 of
// 10 gives 0.4 and 2 of 8 gives 0.25. Score keys come out in byte order, so "10" and "25" stand
// before "5".
TEST(WritePrometheus, GuardedRatiosAndOrderOfKeys) {
  MetricsSnapshot s;
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  s.HTTP.TotalEvents = 10;
  s.HTTP.ErrorEvents = 0;
  s.HTTP.ByTLSReused = {{"reused", 4}};
  s.WAF.TotalEvents = 8;
  s.WAF.BlockedEvents = 2;
  s.WAF.ByAnomalyScore = {{"5", 1}, {"25", 1}, {"10", 1}};
  std::string out = render(s);
  EXPECT_TRUE(hasLine(out, "quorvantil_http_error_ratio 0"));
  EXPECT_TRUE(hasLine(out, "quorvantil_tls_session_reuse_ratio 0.4"));
  EXPECT_TRUE(hasLine(out, "quorvantil_waf_blocked_ratio 0.25"));
  auto p10 = out.find("{score=\"10\"}"), p25 = out.find("{score=\"25\"}"), p5 = out.find("{score=\"5\"}");
  // One check is enough for the three positions: npos is the largest value, so a missing "10" or
  // "25" would fail one of the comparisons below.
  ASSERT_NE(p5, std::string::npos);
  EXPECT_LT(p10, p25);
  EXPECT_LT(p25, p5);
}

// Takes one sample from each section and requires rising positions. A new section between two
// markers does not break this, but moving an existing one does.
TEST(WritePrometheus, SectionsInFixedOrder) {
  MetricsSnapshot s = smallSnapshot();
  std::string out = render(s);
  const char* order[] = {"quorvantil_agent_build_info{",
                         "quorvantil_log_file_exists{",
                         "quorvantil_host_nginx_workers ",
                         "quorvantil_access_events_total ",
                         "quorvantil_upstream_requests_total{",
                         "quorvantil_waf_audit_parse_errors_total ",
                         "quorvantil_waf_anomaly_score_count ",
                         "quorvantil_http_zone_requests_total{",
                         "quorvantil_metric_coverage{",
                         "quorvantil_nginx_up ",
                         "quorvantil_upstream_inventory_peers{"};
  size_t last = 0;
  for (const char* marker : order) {
    // The leading newline and the brace or space at the end of each marker pin the search to a
    // sample line, not to its HELP or TYPE line or to a longer name.
    size_t pos = out.find("\n" + std::string(marker));
    ASSERT_NE(pos, std::string::npos) << marker;
    EXPECT_GT(pos, last) << marker;
    last = pos;
  }
}

// Rows of one zone are added up across status classes: x has 6 + 4 = 10 requests and an error
// ratio of 4/10. Zones x and y tie at 10 and the one with 3 comes last; the input order y, z, x
// shows that the writer sorts.
TEST(WritePrometheus, ZoneStatusClassLoopAndZoneOrder) {
  MetricsSnapshot s;
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  s.HTTPSeries = {httpSeries("y", "GET", "2xx", 10, {}, 0), httpSeries("z", "GET", "2xx", 3, {}, 0),
                  httpSeries("x", "GET", "2xx", 6, {}, 0), httpSeries("x", "GET", "5xx", 4, {}, 0)};
  std::string out = render(s);
  EXPECT_TRUE(hasLine(out, "quorvantil_http_zone_responses_total{status_class=\"2xx\",zone=\"x\"} 6"));
  EXPECT_TRUE(hasLine(out, "quorvantil_http_zone_responses_total{status_class=\"5xx\",zone=\"x\"} 4"));
  EXPECT_TRUE(hasLine(out, "quorvantil_http_zone_error_ratio{zone=\"x\"} 0.4"));
  auto px = out.find("quorvantil_http_zone_requests_total{zone=\"x\"} 10");
  auto py = out.find("quorvantil_http_zone_requests_total{zone=\"y\"} 10");
  auto pz = out.find("quorvantil_http_zone_requests_total{zone=\"z\"} 3");
  ASSERT_NE(pz, std::string::npos);
  EXPECT_LT(px, py);
  EXPECT_LT(py, pz);
}

TEST(WritePrometheus, UptimeFromStartedToNow) {
  MetricsSnapshot s;
  // Nanoseconds, so this is 90 seconds before the current time.
  s.Started = addNanos(now(), -90'000'000'000);
  std::string out;
  WritePrometheus(out, "v", "b", s);
  auto pos = out.find("\nquorvantil_agent_uptime_seconds ");
  ASSERT_NE(pos, std::string::npos);
  // Skips the 33 characters of the search text: a newline, the 31 of the name and a space.
  // Renaming the metric means changing this number.
  double up = std::stod(out.substr(pos + 33));
  EXPECT_GE(up, 90);
  // The wide upper bound tolerates a slow machine, yet still catches a value in the wrong unit.
  EXPECT_LT(up, 3600);
}

}  // namespace
}  // namespace qv
