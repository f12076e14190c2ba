// The reading routes: documents built from the store and the analytics over it.
#include <optional>
#include <utility>

#include "analytics/coverage.h"
#include "analytics/state_views.h"
#include "api/documents.h"
#include "api/fresh_page.h"
#include "api/server.h"
#include "api/url.h"
#include "api/writers.h"
#include "metrics/catalog.h"
#include "metrics/exposition.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// The `limit` of a list route: how many entries to give, 0 (all) when absent,
// malformed or not positive.
size_t listLimit(const http::Request& r) {
  const int64_t limit = http::parseLimit(http::parseQuery(r.rawQuery)["limit"]);
  // The sign is tested before the cast because a negative value cast to size_t would turn into a
  // huge count. So limit=25 gives 25, while limit=-3 gives 0, which the callers pass on as "all".
  return limit > 0 ? static_cast<size_t>(limit) : 0;
}

}  // namespace

void Server::handleMetrics(const http::Request&, http::Response& w) const {
  // With a null state the handler returns at once and leaves the answer as requireState left it.
  // The other handlers that read the store begin with the same check.
  State* st = requireState(w);
  if (!st) return;
  w.headers.set("Content-Type", std::string(kPrometheusContentType));
  // Scrapes arriving together share one render that began after they all
  // arrived; the store's lock is held only for the snapshot's copy, made
  // into the storage of the previous render's snapshot.
  w.sharedBody = metricsPages_->get([&](std::string& page) {
    // The scratch snapshot belongs to the server and is filled through a const handler with no
    // lock taken here, so it relies on metricsPages_ running one render at a time. The lambda
    // captures by reference and must therefore finish before get returns.
    st->MetricsInto(*metricsScratch_);
    WritePrometheus(page, version, build, *metricsScratch_);
  });
}

void Server::handleStatus(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->Snapshot(version, build, cfg));
}

void Server::handleNginxStatus(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->NginxStatus());
}

void Server::handleHTTPSummary(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->HTTPSummary());
}

void Server::handleHTTPEvents(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto q = http::parseQuery(r.rawQuery);
  HTTPEventsDocument doc;
  // The limit goes to the store just as parseLimit returns it, without the mapping to 0 that
  // listLimit does, so the meaning of zero or negative values is settled in AccessEvents.
  doc.Events = st->AccessEvents(http::parseLimit(q["limit"]), q["method"], q["status_class"], q["status"]);
  // Counts the entries in this answer, after the filters and the limit, so it has to follow the
  // call that fills the list.
  doc.Count = static_cast<int64_t>(doc.Events.size());
  writeJSON(w, doc);
}

void Server::handleHTTPTop(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto q = http::parseQuery(r.rawQuery);
  TopDocument doc;
  doc.Field = q["field"];
  // Field must be set before this call, which takes it as the field to rank by. The same member
  // then goes out in the document, telling the client which field the items belong to.
  doc.Items = st->TopHTTP(doc.Field, http::parseLimit(q["limit"]));
  writeJSON(w, doc);
}

void Server::handleHTTPZones(const http::Request& r, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::HTTPZones(*st, listLimit(r)));
}

void Server::handleLocationZones(const http::Request& r, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::LocationZones(*st, listLimit(r)));
}

void Server::handlePolicyZones(const http::Request& r, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::PolicyZones(*st, listLimit(r)));
}

void Server::handleTLSSummary(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::TLSSummary(*st));
}

void Server::handleUpstreamTraffic(const http::Request& r, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::UpstreamTraffic(*st, listLimit(r)));
}

void Server::handleCacheSummary(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::CacheSummary(*st));
}

void Server::handleWAFSummary(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->WAFSummary());
}

void Server::handleWAFEvents(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto q = http::parseQuery(r.rawQuery);
  WAFEventsDocument doc;
  // The three filters are handed over as the query gave them; nothing is checked or converted
  // here.
  doc.Events = st->WAFEvents(http::parseLimit(q["limit"]), q["action"], q["category"], q["rule_id"]);
  doc.Count = static_cast<int64_t>(doc.Events.size());
  writeJSON(w, doc);
}

void Server::handleWAFTop(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto q = http::parseQuery(r.rawQuery);
  TopDocument doc;
  doc.Field = q["field"];
  doc.Items = st->TopWAF(doc.Field, http::parseLimit(q["limit"]));
  writeJSON(w, doc);
}

void Server::handleSecurityScore(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->RiskSummary());
}

void Server::handleTimeline(const http::Request& r, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  // `since`: only the points starting then or later, for a reader that holds the older ones.
  Time since;
  // Tests for presence, not for a value: a bare "since=" still goes to the parser, while an absent
  // parameter leaves the default-constructed Time as the bound.
  if (auto q = http::parseQuery(r.rawQuery); q.count("since")) {
    std::optional<Time> t = parseRFC3339(q["since"]);
    // Returns before any document is built, so a malformed time gets the 400 alone and never falls
    // back to the full timeline.
    if (!t) return writeError(w, 400, "since: not an RFC 3339 time");
    since = *t;
  }
  TimelineDocument doc;
  doc.Points = st->TimelinePoints(since);
  writeJSON(w, doc);
}

void Server::handleSecurityInsights(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, analytics::SecurityInsights(*st));
}

// Needs no state, so it answers even when the store is absent; the metrics catalogue route does
// the same.
void Server::handleMetricCoverage(const http::Request&, http::Response& w) const {
  writeJSON(w, MetricCoverage());
}

void Server::handleGeoSummary(const http::Request&, http::Response& w) const {
  // Builds a whole snapshot and sends one part of it. The temporary lives until the end of the
  // full expression, so it outlasts the writeJSON call.
  if (State* st = requireState(w)) writeJSON(w, st->Snapshot(version, build, cfg).Geo);
}

void Server::handleMetricsCatalog(const http::Request&, http::Response& w) const {
  writeJSON(w, CatalogDocument{MetricCatalog()});
}

void Server::handleTelemetrySummary(const http::Request&, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  // All the sections come from this one snapshot instead of a separate store call for each.
  auto s = st->Snapshot(version, build, cfg);
  // The initialisers are matched by position, so their order must follow the members of
  // TelemetrySummaryDocument. Moving the parts out avoids copying them, and is fine because s is a
  // local that is not read again.
  TelemetrySummaryDocument doc{std::move(s.Exporter), std::move(s.Generated), std::move(s.Geo),
                               std::move(s.Host),     std::move(s.HTTP),      std::move(s.LogFiles),
                               std::move(s.Logs),     std::move(s.Nginx),     std::move(s.Upstreams),
                               std::move(s.WAF)};
  writeJSON(w, doc);
}

void Server::handleLogsStatus(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->LogFiles());
}

void Server::handleDiagnostics(const http::Request&, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  // Also matched by position: build, cfg, snapshot, version. The snapshot is made from the same
  // version, build and cfg that are sent beside it.
  writeJSON(w, DiagnosticsDocument{build, cfg, st->Snapshot(version, build, cfg), version});
}

void Server::handleUpstreams(const http::Request&, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  UpstreamsDocument doc;
  doc.Upstreams = st->Upstreams();
  // Taken after the list is filled; read any earlier, it would be 0.
  doc.Count = static_cast<int64_t>(doc.Upstreams.size());
  writeJSON(w, doc);
}

void Server::handleGeneratedConfig(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->GeneratedConfig());
}

void Server::handleHost(const http::Request&, http::Response& w) const {
  if (State* st = requireState(w)) writeJSON(w, st->Host());
}

}  // namespace qv
