// A metrics snapshot with every family populated: the real access and audit
// fixtures recorded into a store (GeoIP through the test databases), observer
// records set, and the series families the fixtures leave empty filled in.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/waf_event.h"
#include "telemetry/state.h"

namespace qv::testing {

// Lines of each fixture go through the same parser as live logs and are recorded either as an
// event or as a parse error. The setters then add what no log line carries. It needs
// QV_FIXTURES_DIR from the build, and a fixture that cannot be opened simply contributes no lines.
inline std::shared_ptr<State> fixtureState() {
  Config cfg = DefaultConfig();
  // The GeoIP settings must be in place before NewState receives the configuration, as the lookups
  // happen while events are recorded.
  cfg.GeoIPEnabled = true;
  cfg.GeoIPDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-city.mmdb";
  cfg.GeoIPASNDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-asn.mmdb";
  auto state = NewState(cfg);
  std::ifstream access(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  for (std::string line; std::getline(access, line);) {
    auto [ev, err] = ParseAccessLine(line, cfg.AccessLogSchema);
    if (!err.ok())
      state->RecordAccessParseError(err);
    else
      state->RecordAccess(std::move(ev));
  }
  // Recorded by hand so that the error counter is above zero even if every fixture line parses.
  // The audit side does the same below.
  state->RecordAccessParseError(Error::make("unexpected end of JSON input"));
  std::ifstream audit(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  for (std::string line; std::getline(audit, line);) {
    auto [ev, err] = ParseWAFAuditLine(line);
    if (!err.ok())
      state->RecordAuditParseError(err);
    else
      state->RecordWAFEvent(std::move(ev));
  }
  state->RecordAuditParseError(Error::make("missing transaction object"));

  NginxStubStatus nginx;
  nginx.Up = true;
  nginx.Active = 3;
  nginx.Accepts = 1200000;
  nginx.Handled = 1200000;
  nginx.Requests = 2500001;
  nginx.Reading = 1;
  nginx.Writing = 2;
  state->SetNginxStatus(nginx);
  ExporterStatus exp;
  exp.Enabled = true;
  exp.Running = true;
  exp.Restarts = 2;
  state->SetExporterStatus(exp);
  GeneratedConfigSummary gen;
  gen.Files = 7;
  gen.Bytes = 12345;
  gen.LastModified = Time::fromUnix(1781520644);
  state->SetGeneratedConfig(gen);
  LogFileRuntime acc;
  acc.Path = "/var/log/nginx/quorvantil-access.log";
  acc.Exists = true;
  acc.Size = 45678;
  acc.LastEventAge = 1.25;
  state->SetLogRuntime("access", acc);
  // Only the path is set, which leaves the other members at their defaults, in contrast to the
  // filled access log entry.
  LogFileRuntime aud;
  aud.Path = "/var/log/modsec_audit.json";
  state->SetLogRuntime("modsecurity_audit", aud);
  HostSummary host;
  host.WorkerCount = 4;
  state->SetHostSummary(host);
  UpstreamInventory app;
  app.Name = "app";
  UpstreamPeerHealth p;
  p.Upstream = "app";
  p.Peer = "127.0.0.1:8080";
  p.Up = false;
  p.Status = 503;
  p.Latency = 0.042;
  p.ConsecutiveFail = 3;
  // push_back stores a copy, so p can be changed and reused for the second peer. Latency is not
  // reset and stays 0.042 for both.
  app.Peers.push_back(p);
  p.Peer = "127.0.0.1:8081";
  p.Up = true;
  p.Status = 200;
  p.ConsecutiveFail = 0;
  app.Peers.push_back(p);
  UpstreamInventory empty;
  empty.Name = "empty";
  state->SetUpstreams({app, empty});
  // Reloads and rollbacks are recorded with both outcomes, so that their success and failure
  // counts are both non-zero.
  state->RecordConfigTest(true);
  state->RecordReload(true);
  state->RecordReload(false);
  state->RecordRollback(true);
  state->RecordRollback(false);
  return state;
}

// The fixture store's snapshot with every breakdown map and series list non-empty,
// and one map past its label bound.
inline MetricsSnapshot populatedSnapshot() {
  // s is a copy of its own, so the additions below do not reach the store, which may be gone after
  // this statement.
  MetricsSnapshot s = fixtureState()->Metrics();
  auto fill = [](CountMap& m, const char* key) {
    // Touches empty maps alone, so counts that came from the fixtures stay as they were.
    if (m.empty()) m[key] = 1;
  };
  // These are pointers into s, filled in place. A breakdown map added to the summaries has to be
  // listed here too, or the promise of non-empty maps no longer holds for it.
  for (CountMap* m : {&s.HTTP.ByLocation, &s.HTTP.ByPolicy, &s.HTTP.ByUpstreamName, &s.HTTP.BySite,
                      &s.HTTP.ByRoute, &s.HTTP.ByServerPort, &s.HTTP.ByASN, &s.HTTP.ByRegion, &s.HTTP.ByCountry,
                      &s.HTTP.ByNetwork, &s.HTTP.ByCacheStatus, &s.HTTP.ByUpstreamStatus, &s.HTTP.ByTLSCipher,
                      &s.HTTP.ByTLSProtocol, &s.HTTP.ByTLSReused, &s.WAF.ByCountry, &s.WAF.ByNetwork,
                      &s.WAF.ByASN, &s.WAF.ByRegion, &s.WAF.ByParanoiaLevel, &s.WAF.ByTag, &s.WAF.ByRuleFile})
    fill(*m, "filled");
  if (s.Geo.ByCountry.empty()) s.Geo.ByCountry["de"] = 1;
  if (s.Geo.ByNetwork.empty()) s.Geo.ByNetwork["public"] = 1;
  // Makes a row with a single observed time whatever n is, so the histogram count is 1 even for a
  // row of 4 requests.
  auto series = [](const char* first, const char* method, const char* cls, uint64_t n) {
    HTTPSeries x;
    x.ServerName = first;
    x.Method = method;
    x.StatusClass = cls;
    x.Requests = n;
    x.RequestTime = newHistogram();
    observe(x.RequestTime, 0.03);
    return x;
  };
  // One location in two status classes, giving 5 requests of which 1 is a server error.
  if (s.LocationSeries.empty()) s.LocationSeries = {series("api", "GET", "2xx", 4), series("api", "GET", "5xx", 1)};
  if (s.PolicySeries.empty()) s.PolicySeries = {series("strict", "POST", "4xx", 2)};
  if (s.Overflows.empty()) s.Overflows = {{kAccessLogName, "by_host", 3}};
  return s;
}

}  // namespace qv::testing
