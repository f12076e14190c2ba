// Read operations over the store: status document, summaries, recent events,
// top lists and the risk summary. Each holds the shared lock and returns copies.
#include <algorithm>

#include "ingest/labels.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// Elapsed time rounded to the nearest whole second (halves away from zero).
int64_t roundToSecond(int64_t nanos) {
  // Integer division truncates toward zero and the remainder takes the sign of the dividend, hence
  // the two separate checks: 1.5 s splits into 1 and +0.5 s and gives 2 s, -1.5 s into -1 and -0.5
  // s and gives -2 s.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t whole = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest >= kNanosPerSecond / 2) whole += 1;
  if (rest <= -kNanosPerSecond / 2) whole -= 1;
  return whole * kNanosPerSecond;
}

// A limit out of range falls back to 100 instead of being clamped: with maxEvents 1000, both 0 and
// 1001 give 100. The result is at least 1, so the callers' casts to size_t never see a negative
// number.
int64_t effectiveLimit(int64_t limit, int64_t maxEvents) {
  return (limit < 1 || limit > maxEvents) ? 100 : limit;
}

// Here too an excessive limit gets the default, not the maximum: 100 stays 100, but 101 gives 20.
int64_t topLimit(int64_t limit) { return (limit >= 1 && limit <= 100) ? limit : 20; }
}  // namespace

StatusResponse State::Snapshot(std::string_view version, std::string_view build, const Config& cfg) const {
  StatusResponse r;
  r.Product = std::string(kProductName);
  r.Version = std::string(version);
  r.Build = std::string(build);
  r.Config = cfg.ConfigPath;
  r.Paths = {{"access_log", cfg.AccessLogPath},
             {"audit_log", cfg.AuditLogPath},
             {"generated_dir", cfg.GeneratedDir},
             {"snapshots_dir", cfg.SnapshotsDir},
             {"state_dir", cfg.StateDir}};

  // What comes from the arguments is filled in before this point; the rest is read under one lock,
  // so all sections describe the same moment.
  std::shared_lock lock(mu);
  // One condition is enough. A stopped exporter counts only when it is enabled, and the parse
  // error counts are totals, so a single bad line keeps the status degraded for as long as its
  // count stands.
  bool degraded = !records.nginx().Up || (cfg.ExporterEnabled && !records.exporter().Running) ||
                  access.status().ParseErrors > 0 || waf.status().ParseErrors > 0 ||
                  !access.status().OffsetError.empty() || !waf.status().OffsetError.empty();
  r.Health = degraded ? "degraded" : "healthy";
  r.Started = started;
  r.Uptime = formatDuration(roundToSecond(nanosBetween(started, now())));
  r.Nginx = records.nginx();
  r.Exporter = records.exporter();
  r.Logs = {{std::string(kAccessLogName), access.status()}, {std::string(kAuditLogName), waf.status()}};
  r.HTTP = access.summary();
  r.WAF = waf.summary();
  r.Runtime = records.counters();
  r.Generated = records.generated();
  r.LogFiles = records.logFiles();
  r.Upstreams = records.upstreams();
  r.Host = records.host();
  // Takes the summaries straight from the stores: HTTPSummary() and WAFSummary() would lock mu
  // again while it is held.
  r.Geo = geo.summary(access.summary(), waf.summary());
  return r;
}

AccessSummary State::HTTPSummary() const {
  // The return value is built before the lock is released, so no writer can change the summary
  // halfway through the copy.
  std::shared_lock lock(mu);
  return access.summary();
}

// The type needs its qv:: prefix because the method of the same name hides it inside State.
qv::WAFSummary State::WAFSummary() const {
  std::shared_lock lock(mu);
  return waf.summary();
}

std::vector<AccessSample> State::AccessEvents(int64_t limit, std::string_view method, std::string_view statusClass,
                                              std::string_view status) const {
  // Normalized before the lock to keep the locked part short; an empty method is passed on as
  // empty.
  const std::string wantMethod = method.empty() ? std::string() : normalizeMethod(method);
  std::shared_lock lock(mu);
  return access.recent(static_cast<size_t>(effectiveLimit(limit, maxEvents)), wantMethod, statusClass, status);
}

std::vector<WAFEvent> State::WAFEvents(int64_t limit, std::string_view action, std::string_view category,
                                       std::string_view ruleID) const {
  std::shared_lock lock(mu);
  return waf.recent(static_cast<size_t>(effectiveLimit(limit, maxEvents)), action, category, ruleID);
}

std::vector<TopItem> State::TopHTTP(std::string_view field, int64_t limit) const {
  std::shared_lock lock(mu);
  return access.top(field, topLimit(limit));
}

std::vector<TopItem> State::TopWAF(std::string_view field, int64_t limit) const {
  std::shared_lock lock(mu);
  return waf.top(field, topLimit(limit));
}

// Adds up four capped parts: WAF events (40), any blocking (20), anomaly scores (25) and the HTTP
// error ratio (15), 100 at most. With 100 requests, 10 errors, 5 WAF events, 2 blocked and an
// anomaly sum of 30, the score is 10 + 20 + 15 + 10 = 55. Ratios whose divisor is zero keep their
// initial value.
qv::RiskSummary State::RiskSummary() const {
  qv::RiskSummary r;
  std::shared_lock lock(mu);
  const AccessSummary& a = access.summary();
  const double http = static_cast<double>(a.TotalEvents);
  const qv::WAFSummary& w = waf.summary();
  const double wafEvents = static_cast<double>(w.TotalEvents);
  const double blocked = static_cast<double>(w.BlockedEvents);
  const double anomalySum = static_cast<double>(w.AnomalyScoreSum);
  if (http > 0) r.HTTPErrorRatio = static_cast<double>(a.ErrorEvents) / http;
  double score = 0;
  if (wafEvents > 0) score += std::min(2 * wafEvents, 40.0);
  if (blocked > 0) score += 20;
  if (anomalySum > 0) score += std::min(0.5 * anomalySum, 25.0);
  // A ratio of exactly 0.05 adds nothing, 0.06 adds 6, and the cap is reached at 0.15.
  if (r.HTTPErrorRatio > 0.05) score += std::min(100 * r.HTTPErrorRatio, 15.0);
  r.RiskScore = std::min(score, 100.0);
  if (wafEvents > 0) r.WAFBlockedRatio = blocked / wafEvents;
  if (http > 0) r.WAFEventsPerHTTPEvent = wafEvents / http;
  for (const char* cat : {"sqli", "xss", "rce", "scanner"}) {
    if (countOf(w.ByCategory, cat) > 0) r.Signals.emplace_back(cat);
  }
  return r;
}

}  // namespace qv
