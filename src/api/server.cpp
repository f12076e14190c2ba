#include "api/server.h"

#include <utility>
#include <vector>

#include "api/router.h"
#include "api/writers.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"

namespace qv {

Server::Server(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager,
               std::string version, std::string build)
    : cfg(std::move(cfg)),
      state(std::move(state)),
      manager(std::move(manager)),
      version(std::move(version)),
      build(std::move(build)) {}

Server NewServer(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager,
                 std::string version, std::string build) {
  return Server(std::move(cfg), std::move(state), std::move(manager), std::move(version), std::move(build));
}

http::Handler Server::Handler() const {
  struct Entry {
    const char* path;
    bool base;
    Route route;
  };
  static const std::vector<Entry> table = {
      {"/healthz", false, &Server::handleHealthz},
      {"/readyz", false, &Server::handleReadyz},
      {"/metrics", false, &Server::handleMetrics},
      {"/api/v1/status", true, &Server::handleStatus},
      {"/api/v1/nginx/status", true, &Server::handleNginxStatus},
      {"/api/v1/http/summary", true, &Server::handleHTTPSummary},
      {"/api/v1/http/events", true, &Server::handleHTTPEvents},
      {"/api/v1/http/top", true, &Server::handleHTTPTop},
      {"/api/v1/zones/http", true, &Server::handleHTTPZones},
      {"/api/v1/zones/location", true, &Server::handleLocationZones},
      {"/api/v1/zones/policy", true, &Server::handlePolicyZones},
      {"/api/v1/tls/summary", true, &Server::handleTLSSummary},
      {"/api/v1/zones/upstream", true, &Server::handleUpstreamTraffic},
      {"/api/v1/cache/summary", true, &Server::handleCacheSummary},
      {"/api/v1/waf/summary", true, &Server::handleWAFSummary},
      {"/api/v1/waf/events", true, &Server::handleWAFEvents},
      {"/api/v1/waf/top", true, &Server::handleWAFTop},
      {"/api/v1/security/score", true, &Server::handleSecurityScore},
      {"/api/v1/security/insights", true, &Server::handleSecurityInsights},
      {"/api/v1/metrics/coverage", true, &Server::handleMetricCoverage},
      {"/api/v1/geo/summary", true, &Server::handleGeoSummary},
      {"/api/v1/metrics/catalog", true, &Server::handleMetricsCatalog},
      {"/api/v1/telemetry/summary", true, &Server::handleTelemetrySummary},
      {"/api/v1/telemetry/replay", true, &Server::handleTelemetryReplay},
      {"/api/v1/logs/status", true, &Server::handleLogsStatus},
      {"/api/v1/diagnostics", true, &Server::handleDiagnostics},
      {"/api/v1/upstreams", true, &Server::handleUpstreams},
      {"/api/v1/upstreams/health", true, &Server::handleUpstreams},
      {"/api/v1/config/generated", true, &Server::handleGeneratedConfig},
      {"/api/v1/host", true, &Server::handleHost},
      {"/api/v1/config/test", true, &Server::handleConfigTest},
      {"/api/v1/nginx/test", true, &Server::handleConfigTest},
      {"/api/v1/config/reload", true, &Server::handleConfigReload},
      {"/api/v1/nginx/reload", true, &Server::handleConfigReload},
      {"/api/v1/config/rollback", true, &Server::handleConfigRollback},
      {"/api/v1/config/snapshots", true, &Server::handleConfigSnapshots},
  };
  auto self = std::make_shared<const Server>(*this);
  auto router = std::make_shared<Router>();
  for (const auto& e : table) {
    std::string path = e.base ? cfg.PublicBasePath + e.path : std::string(e.path);
    router->Handle(std::move(path), [self, route = e.route](const http::Request& r, http::Response& w) {
      ((*self).*route)(r, w);
    });
  }
  return accessControl([router](const http::Request& r, http::Response& w) { router->ServeHTTP(r, w); });
}

http::Handler accessControl(http::Handler next) {
  return [next = std::move(next)](const http::Request& r, http::Response& w) {
    w.headers.set("X-Content-Type-Options", "nosniff");
    w.headers.set("Cache-Control", "no-store");
    next(r, w);
  };
}

bool methodNotAllowed(http::Response& w, const http::Request& r, std::string_view method) {
  if (r.method == method) return false;
  writeError(w, 405, "method not allowed");
  return true;
}

State* Server::requireState(http::Response& w) const {
  if (!state) writeError(w, 503, "telemetry state is not available");
  return state.get();
}

ConfigManager* Server::requireManager(http::Response& w) const {
  if (!manager) writeError(w, 503, "config manager is not available");
  return manager.get();
}

void Server::handleHealthz(const http::Request& r, http::Response& w) const {
  if (methodNotAllowed(w, r, "GET")) return;
  writeText(w, "ok\n");
}

void Server::handleReadyz(const http::Request& r, http::Response& w) const {
  if (methodNotAllowed(w, r, "GET")) return;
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
