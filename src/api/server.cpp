#include "api/server.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/basic_auth.h"
#include "api/dashboard.h"
#include "api/fresh_page.h"
#include "api/request_guard.h"
#include "api/router.h"
#include "api/writers.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// How old the data of a /metrics answer may be. Rendering the exposition of a
// large store takes tens of milliseconds of CPU; scrapes closer together than
// this share one render instead of competing with the log tailers for the CPU
// and the store's lock.
constexpr std::chrono::seconds kMetricsPageMaxAge{1};

}  // namespace

Server::Server(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager,
               std::string version, std::string build)
    : cfg(std::move(cfg)),
      state(std::move(state)),
      manager(std::move(manager)),
      version(std::move(version)),
      build(std::move(build)),
      metricsPages_(std::make_shared<FreshPage>(kMetricsPageMaxAge)),
      metricsScratch_(std::make_shared<MetricsSnapshot>()) {}

Server NewServer(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager,
                 std::string version, std::string build) {
  return Server(std::move(cfg), std::move(state), std::move(manager), std::move(version), std::move(build));
}

std::pair<http::Handler, http::InlineTest> Server::Endpoints() const {
  struct Entry {
    const char* method;  // the one it answers; any other gets the router's 405
    const char* path;
    bool base;
    Route route;
    // Answers at once from constants, without the store: served on the I/O
    // thread. Everything that reads the store (a millisecond or more for a
    // large one), acts or replays keeps the worker pool, so a probe never
    // queues behind a large document on an I/O thread.
    bool runsInline;
  };
  static const std::vector<Entry> table = {
      {"GET", "/healthz", false, &Server::handleHealthz, true},
      {"GET", "/readyz", false, &Server::handleReadyz, false},
      {"GET", "/metrics", false, &Server::handleMetrics, false},
      {"GET", "/api/v1/status", true, &Server::handleStatus, false},
      {"GET", "/api/v1/nginx/status", true, &Server::handleNginxStatus, false},
      {"GET", "/api/v1/http/summary", true, &Server::handleHTTPSummary, false},
      {"GET", "/api/v1/http/events", true, &Server::handleHTTPEvents, false},
      {"GET", "/api/v1/http/top", true, &Server::handleHTTPTop, false},
      {"GET", "/api/v1/zones/http", true, &Server::handleHTTPZones, false},
      {"GET", "/api/v1/zones/location", true, &Server::handleLocationZones, false},
      {"GET", "/api/v1/zones/policy", true, &Server::handlePolicyZones, false},
      {"GET", "/api/v1/tls/summary", true, &Server::handleTLSSummary, false},
      {"GET", "/api/v1/zones/upstream", true, &Server::handleUpstreamTraffic, false},
      {"GET", "/api/v1/cache/summary", true, &Server::handleCacheSummary, false},
      {"GET", "/api/v1/waf/summary", true, &Server::handleWAFSummary, false},
      {"GET", "/api/v1/waf/events", true, &Server::handleWAFEvents, false},
      {"GET", "/api/v1/waf/top", true, &Server::handleWAFTop, false},
      {"GET", "/api/v1/security/score", true, &Server::handleSecurityScore, false},
      {"GET", "/api/v1/timeline", true, &Server::handleTimeline, false},
      {"GET", "/api/v1/security/insights", true, &Server::handleSecurityInsights, false},
      {"GET", "/api/v1/metrics/coverage", true, &Server::handleMetricCoverage, true},
      {"GET", "/api/v1/geo/summary", true, &Server::handleGeoSummary, false},
      {"GET", "/api/v1/metrics/catalog", true, &Server::handleMetricsCatalog, true},
      {"GET", "/api/v1/telemetry/summary", true, &Server::handleTelemetrySummary, false},
      {"POST", "/api/v1/telemetry/replay", true, &Server::handleTelemetryReplay, false},
      {"GET", "/api/v1/logs/status", true, &Server::handleLogsStatus, false},
      {"GET", "/api/v1/diagnostics", true, &Server::handleDiagnostics, false},
      {"GET", "/api/v1/upstreams", true, &Server::handleUpstreams, false},
      {"GET", "/api/v1/upstreams/health", true, &Server::handleUpstreams, false},
      {"GET", "/api/v1/config/generated", true, &Server::handleGeneratedConfig, false},
      {"GET", "/api/v1/host", true, &Server::handleHost, false},
      {"POST", "/api/v1/config/test", true, &Server::handleConfigTest, false},
      {"POST", "/api/v1/nginx/test", true, &Server::handleConfigTest, false},
      {"POST", "/api/v1/config/reload", true, &Server::handleConfigReload, false},
      {"POST", "/api/v1/nginx/reload", true, &Server::handleConfigReload, false},
      {"POST", "/api/v1/config/rollback", true, &Server::handleConfigRollback, false},
      {"GET", "/api/v1/config/snapshots", true, &Server::handleConfigSnapshots, false},
      {"GET", "/api/v1/waf/triage", true, &Server::handleWAFTriage, false},
      {"GET", "/api/v1/waf/exclusions", true, &Server::handleWAFExclusions, false},
      {"POST", "/api/v1/waf/exclusions", true, &Server::handleWAFExclusionChange, false},
  };
  auto self = std::make_shared<const Server>(*this);
  auto router = std::make_shared<Router>();
  // Every POST route acts (or replays); none may be driven from another site.
  // A browser names the page's origin with the scheme the listener speaks.
  const http::GuardedListener listener{cfg.Web.TLSEnabled ? "https" : "http",
                                       http::listensOnLoopback(cfg.ListenAddress)};
  // A path may answer several methods, each with its own handler: the
  // router gets one handler per path that picks the method's.
  struct PathRoutes {
    std::vector<std::string> methods;
    std::vector<http::Handler> handlers;  // one per method, in the same order
    bool runsInline = true;
  };
  std::map<std::string, PathRoutes> paths;
  for (const auto& e : table) {
    PathRoutes& p = paths[e.base ? cfg.PublicBasePath + e.path : std::string(e.path)];
    http::Handler handler = [self, route = e.route](const http::Request& r, http::Response& w) {
      ((*self).*route)(r, w);
    };
    if (std::string_view(e.method) == "POST") handler = http::guardControlRoute(std::move(handler), listener);
    p.methods.emplace_back(e.method);
    p.handlers.push_back(std::move(handler));
    p.runsInline = p.runsInline && e.runsInline;
  }
  for (auto& [path, p] : paths) {
    http::Handler handler;
    if (p.handlers.size() == 1) {
      handler = std::move(p.handlers.front());
    } else {
      handler = [methods = p.methods, handlers = std::move(p.handlers)](const http::Request& r, http::Response& w) {
        for (size_t i = 0; i < methods.size(); ++i) {
          if (methods[i] == r.method) return handlers[i](r, w);
        }
      };
    }
    router->handle(std::move(p.methods), path, std::move(handler), p.runsInline);
  }
  // The dashboard: its page at <base>/ui/ and its files beside it, from the
  // binary itself, answered on the I/O thread.
  const std::string ui = cfg.PublicBasePath + "/ui/";
  for (const DashboardAsset& asset : dashboardAssets()) {
    std::string path = ui + (asset.name == "index.html" ? std::string() : std::string(asset.name));
    router->handle({"GET"}, std::move(path),
                   [&asset](const http::Request& r, http::Response& w) { serveDashboardAsset(asset, r, w); }, true);
  }
  router->handle({"GET"}, cfg.PublicBasePath + "/ui", [ui](const http::Request&, http::Response& w) {
    w.status = 301;
    w.headers.set("Location", ui);
  }, true);
  // Basic authentication and extra headers of the web configuration, if any.
  auto [handler, runsInline] = applyWebConfig(
      cfg.Web, [router](const http::Request& r, http::Response& w) { router->serveHTTP(r, w); },
      [router](const http::Request& r) { return router->runsInline(r); });
  return {accessControl(std::move(handler)), std::move(runsInline)};
}

http::Handler Server::Handler() const { return Endpoints().first; }

http::Handler accessControl(http::Handler next) {
  return [next = std::move(next)](const http::Request& r, http::Response& w) {
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.headers.set("Cache-Control", "no-store");
    next(r, w);
  };
}

State* Server::requireState(http::Response& w) const {
  if (!state) writeError(w, 503, "telemetry state is not available");
  return state.get();
}

ConfigManager* Server::requireManager(http::Response& w) const {
  if (!manager) writeError(w, 503, "config manager is not available");
  return manager.get();
}

void Server::handleHealthz(const http::Request&, http::Response& w) const {
  writeText(w, "ok\n");
}

void Server::handleReadyz(const http::Request&, http::Response& w) const {
  State* st = requireState(w);
  if (!st) return;
  auto doc = st->Snapshot(version, build, cfg);
  if (doc.Health == "healthy") {
    writeText(w, "ready\n");
    return;
  }
  writeError(w, 503, doc.Health);
}

}  // namespace qv
