// Scrape cost of the Prometheus exposition for a large store (10,000 HTTP
// series over 200 zones, 1,000 upstream series), and the same exposition
// rendered by Python's prometheus_client generate_latest as the peer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "metrics/exposition.h"

namespace {

using namespace qv;

MetricsSnapshot largeSnapshot() {
  MetricsSnapshot s;
  // The offset is in nanoseconds: 3600 * 10^9 puts the start one hour back.
  s.Started = addNanos(now(), -3600'000'000'000);
  s.HTTP = newAccessSummary();
  s.WAF = newWAFSummary();
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS", "CONNECT", "TRACE", "PROPFIND"};
  const char* classes[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  double times[] = {0.0004, 0.003, 0.02, 0.07, 0.2, 0.4, 0.9, 3, 12};
  // 200 zones by 10 methods by 5 classes gives the 10,000 HTTP series, each with its own label
  // set.
  for (int z = 0; z < 200; ++z) {
    std::string server = "zone-" + std::to_string(1000 + z) + ".example.com";
    for (const char* m : methods)
      for (const char* c : classes) {
        HTTPSeries x;
        x.ServerName = server;
        x.Method = m;
        x.StatusClass = c;
        x.RequestTime = newHistogram();
        // Five consecutive entries, wrapping after the ninth, spread the observations: zone 7
        // takes 3, 12, 0.0004, 0.003 and 0.02.
        for (int i = 0; i < 5; ++i) observe(x.RequestTime, times[(z + i) % 9]);
        x.Requests = 5 + z;
        x.BytesSent = 12345 * (z + 1);
        s.HTTPSeries.push_back(x);
        // The totals are summed from the same series, so they agree with them: zone z adds 50 * (5
        // + z) requests, 1,045,000 over all zones.
        s.HTTP.TotalEvents += x.Requests;
        s.HTTP.ByServer[server] += x.Requests;
        s.HTTP.ByMethod[m] += x.Requests;
        s.HTTP.ByStatusClass[c] += x.Requests;
      }
    // Copies the zone's last series, PROPFIND with 5xx, including its filled histogram. Its
    // requests are not added to the totals a second time.
    HTTPSeries loc = s.HTTPSeries.back();
    loc.ServerName = "location-" + std::to_string(z % 40);
    s.LocationSeries.push_back(loc);
  }
  const char* ustatus[] = {"200", "502", "504", "404", "0"};
  for (int u = 0; u < 100; ++u)
    for (int k = 0; k < 10; ++k) {
      UpstreamSeries x;
      x.UpstreamAddr = "10.0." + std::to_string(u / 256) + "." + std::to_string(u % 256) + ":8080";
      // The status repeats after five steps while the class changes at k = 5, so the ten pairs per
      // address stay distinct: k = 1 gives 502 with 2xx, k = 6 gives 502 with 5xx.
      x.UpstreamStatus = ustatus[k % 5];
      x.StatusClass = k < 5 ? "2xx" : "5xx";
      x.Requests = 7 + k;
      x.UpstreamResponseTime = newHistogram();
      observe(x.UpstreamResponseTime, times[k % 9]);
      s.UpstreamSeries.push_back(x);
    }
  for (int i = 0; i < 300; ++i) {
    // The step of 37 keeps the 300 rule ids distinct, from 900000 to 911063.
    s.WAF.ByRule[std::to_string(900000 + i * 37)] = i + 1;
    s.HTTP.ByStatus[std::to_string(100 + i)] = i + 1;
  }
  s.WAF.TotalEvents = 1000;
  return s;
}

// Built on the first call and shared by both benchmarks. Callers fetch it before their timed
// loops, so building it is not measured.
const MetricsSnapshot& snapshot() {
  static const MetricsSnapshot s = largeSnapshot();
  return s;
}

void BM_WritePrometheus(benchmark::State& state) {
  const auto& s = snapshot();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string in each pass makes the growth of the buffer part of the measured cost.
    std::string out;
    WritePrometheus(out, "0.7.0", "1.palvexd13", s);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WritePrometheus)->Unit(benchmark::kMillisecond);

// Runs the peer once: Python builds a registry holding the same families
// (parsed from this exposition, not timed) and times generate_latest over it.
void BM_PythonPeerRatio(benchmark::State& state) {
  const auto& s = snapshot();
  auto dir = std::filesystem::temp_directory_path() / "qv-metrics-bench";
  std::filesystem::create_directories(dir);
  std::string text;
  WritePrometheus(text, "0.7.0", "1.palvexd13", s);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir / "exposition.prom") << text;
  // The script calls generate_latest once untimed, then prints the mean milliseconds of five timed
  // calls and the output length, the two numbers read back below.
  std::ofstream(dir / "peer.py") << R"PY(
import sys, time
from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.parser import text_string_to_metric_families
# One family per name, as a registry holds them (the text interleaves the
# per-series counter and histogram samples).
merged = {}
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    if fam.name in merged:
        merged[fam.name].samples.extend(fam.samples)
    else:
        merged[fam.name] = fam
families = list(merged.values())
class Fixed:
    def collect(self):
        return families
registry = CollectorRegistry()
registry.register(Fixed())
generate_latest(registry)
runs = 5
t0 = time.perf_counter()
for _ in range(runs):
    out = generate_latest(registry)
print((time.perf_counter() - t0) / runs * 1000.0, len(out))
)PY";
  std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  for (auto _ : state) {
    // Ours, timed here in the same run.
    const int runs = 20;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      std::string out;
      WritePrometheus(out, "0.7.0", "1.palvexd13", s);
      benchmark::DoNotOptimize(out.data());
    }
    // Mean milliseconds per rendering, the same unit the script prints.
    double oursMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    std::string cmd = python + " '" + (dir / "peer.py").string() + "' '" + (dir / "exposition.prom").string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    double peerMs = 0, peerBytes = 0;
    // Reading waits until the script prints. If it fails before that, for example because
    // prometheus_client is not installed, fewer than two numbers arrive and the benchmark is
    // skipped.
    if (p == nullptr || fscanf(p, "%lf %lf", &peerMs, &peerBytes) != 2) {
      if (p) pclose(p);
      state.SkipWithError("python peer did not run");
      break;
    }
    pclose(p);
    state.counters["ours_ms"] = oursMs;
    state.counters["python_ms"] = peerMs;
    state.counters["python_bytes"] = peerBytes;
    // Above 1 means this renderer is faster: 50 ms for Python against 2 ms here gives 25.
    state.counters["speedup"] = peerMs / oursMs;
  }
  // Also reached after the break above, so a failed peer run leaves no files behind.
  std::filesystem::remove_all(dir);
}
// One iteration is enough because the body averages its own repeated runs; the counters carry the
// result, while the benchmark's own time also includes starting Python and parsing the text.
BENCHMARK(BM_PythonPeerRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
