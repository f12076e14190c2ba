// The agent's local HTTP API: route table, probes, telemetry and control routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/http_server.h"
#include "config/config.h"

namespace qv {

class State;
class ConfigManager;
class FreshPage;
class TailGate;
struct MetricsSnapshot;

// The API server. Holds the settings, the shared store, the shared
// configuration manager and the agent's version and build; never changed after
// it is built, so it needs no lock.
class Server {
 public:
  // Every route handler is a member taking the request and the response; the
  // route table answers a method other than the route's with the 405 envelope
  // before the handler runs.
  using Route = void (Server::*)(const http::Request&, http::Response&) const;

  Server(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager, std::string version,
         std::string build);

  // Builds the route table once and returns the handler to serve; it keeps its
  // own copy of this Server.
  http::Handler Handler() const;

  // The handler, as Handler() builds it, together with the test telling which
  // requests it answers at once without the store (the liveness probe, the
  // static documents and the router's own 400, 301 and 404 answers). The web
  // configuration's basic authentication and extra headers wrap both.
  std::pair<http::Handler, http::InlineTest> Endpoints() const;

  // The gate a telemetry replay pauses the running tailers with (set before
  // Handler or Endpoints; none: a replay runs beside the tailers).
  void setTailGate(std::shared_ptr<TailGate> gate) { tailGate = std::move(gate); }

  // ---- probes ----
  void handleHealthz(const http::Request& r, http::Response& w) const;
  void handleReadyz(const http::Request& r, http::Response& w) const;

  // ---- telemetry queries ----
  void handleMetrics(const http::Request& r, http::Response& w) const;
  void handleStatus(const http::Request& r, http::Response& w) const;
  void handleNginxStatus(const http::Request& r, http::Response& w) const;
  void handleHTTPSummary(const http::Request& r, http::Response& w) const;
  void handleHTTPEvents(const http::Request& r, http::Response& w) const;
  void handleHTTPTop(const http::Request& r, http::Response& w) const;
  void handleHTTPZones(const http::Request& r, http::Response& w) const;
  void handleLocationZones(const http::Request& r, http::Response& w) const;
  void handlePolicyZones(const http::Request& r, http::Response& w) const;
  void handleTLSSummary(const http::Request& r, http::Response& w) const;
  void handleUpstreamTraffic(const http::Request& r, http::Response& w) const;
  void handleCacheSummary(const http::Request& r, http::Response& w) const;
  void handleWAFSummary(const http::Request& r, http::Response& w) const;
  void handleWAFEvents(const http::Request& r, http::Response& w) const;
  void handleWAFTop(const http::Request& r, http::Response& w) const;
  void handleSecurityScore(const http::Request& r, http::Response& w) const;
  void handleTimeline(const http::Request& r, http::Response& w) const;
  void handleSecurityInsights(const http::Request& r, http::Response& w) const;
  void handleMetricCoverage(const http::Request& r, http::Response& w) const;
  void handleGeoSummary(const http::Request& r, http::Response& w) const;
  void handleMetricsCatalog(const http::Request& r, http::Response& w) const;
  void handleTelemetrySummary(const http::Request& r, http::Response& w) const;
  void handleLogsStatus(const http::Request& r, http::Response& w) const;
  void handleDiagnostics(const http::Request& r, http::Response& w) const;
  void handleUpstreams(const http::Request& r, http::Response& w) const;
  void handleGeneratedConfig(const http::Request& r, http::Response& w) const;
  void handleHost(const http::Request& r, http::Response& w) const;

  // ---- control ----
  void handleConfigTest(const http::Request& r, http::Response& w) const;
  void handleConfigReload(const http::Request& r, http::Response& w) const;
  void handleConfigRollback(const http::Request& r, http::Response& w) const;
  void handleConfigSnapshots(const http::Request& r, http::Response& w) const;
  void handleWAFTriage(const http::Request& r, http::Response& w) const;
  void handleWAFExclusions(const http::Request& r, http::Response& w) const;
  void handleWAFExclusionChange(const http::Request& r, http::Response& w) const;
  void handleTelemetryReplay(const http::Request& r, http::Response& w) const;

 private:
  // The store, or a 503 envelope and nullptr when the server has none.
  State* requireState(http::Response& w) const;
  // The manager, or a 503 envelope and nullptr when the server has none.
  ConfigManager* requireManager(http::Response& w) const;

  Config cfg;
  std::shared_ptr<State> state;
  std::shared_ptr<ConfigManager> manager;
  std::string version;
  std::string build;
  // Shared by every copy of this Server: one exposition render at a time.
  std::shared_ptr<FreshPage> metricsPages_;
  // The snapshot each render fills again, keeping its storage between
  // renders; only a render touches it, and renders run one at a time.
  std::shared_ptr<MetricsSnapshot> metricsScratch_;
  std::shared_ptr<TailGate> tailGate;
};

// Builds the API server from its five parts.
Server NewServer(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager,
                 std::string version, std::string build);

// Adds "X-Content-Type-Options: nosniff" and "Cache-Control: no-store" to every
// answer, then passes the request on.
http::Handler accessControl(http::Handler next);

}  // namespace qv

namespace qv {

// The snapshot named by a rollback request body {"snapshot": "..."}: the first
// JSON value of the body is read; "" when it is empty, not JSON, not an object
// or holds `snapshot` as a non-string.
std::string rollbackSnapshotFromBody(std::string_view body);

}  // namespace qv
