// The WAF triage document as GET /waf/triage renders it: a store whose
// triage table holds 1,000 rows (every row a rule and target of its own,
// joined with its access line), read, sorted, given its suggestions and
// written as JSON through the route's own handler.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"
#include "config/config.h"
#include "nginx/config_manager.h"
#include "telemetry/state.h"

namespace {

constexpr int kRows = 1000;

void BM_TriageDocument(benchmark::State& bs) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "qv-triage-bench";
  qv::Config cfg = qv::DefaultConfig();
  cfg.GeneratedDir = (dir / "generated").string();
  cfg.SnapshotsDir = (dir / "snapshots").string();
  cfg.GeoIPEnabled = false;
  auto state = std::make_shared<qv::State>(cfg, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string id = "req-" + std::to_string(i);
    qv::AccessEvent a;
    a.RequestID = id;
    a.ServerName = "shop.example.test";
    a.SiteName = "shop";
    a.LocationName = "shop-" + std::to_string(i % 20);
    a.Status = 403;
    state->RecordAccess(a);
    qv::WAFEvent e;
    e.ID = id;
    e.Host = "shop.example.test";
    e.URI = "/search/" + std::to_string(i % 20) + "?field" + std::to_string(i) + "=1%27%20OR%20%271%27%3D%271";
    e.Action = "blocked";
    qv::RuleMessage m;
    m.RuleID = std::to_string(942100 + i % 50);
    m.Target = "ARGS:field" + std::to_string(i);
    m.Message = "SQL Injection Attack Detected via libinjection";
    e.Messages = {m};
    state->RecordWAFEvent(e);
  }
  qv::http::Handler handler = qv::NewServer(cfg, state, qv::NewConfigManager(cfg), "v", "b").Handler();
  qv::http::Request r;
  r.method = "GET";
  r.path = cfg.PublicBasePath + "/api/v1/waf/triage";
  r.rawQuery = "limit=1000";
  size_t bytes = 0, rows = 0;
  for (auto _ : bs) {
    qv::http::Response w;
    handler(r, w);
    bytes = w.body.size();
    rows = static_cast<size_t>(w.status == 200);
    benchmark::DoNotOptimize(w.body);
  }
  if (rows == 0) bs.SkipWithError("the route did not answer 200");
  bs.counters["document_KiB"] = static_cast<double>(bytes) / 1024;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TriageDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
