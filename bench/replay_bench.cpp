// End-to-end replay throughput of the `quorvantil-agent replay-logs` command
// (run as a child process, so its time, CPU and peak RSS are its own) over a
// generated access log (1,000,000 lines) and audit log (100,000 lines), GeoIP
// off and on (in-process reader, mostly cached), against the bare simdjson
// parse of the same access file; and the tailer's keep-up rate behind a
// writer appending as fast as it can. A hostile access log of the same size
// (every line a new host and server label, random client addresses) is
// replayed with the default label bounds and without them, and the /metrics
// page of the ordinary and the hostile log is rendered: its size and time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/line_reader.h"
#include "config/config.h"
#include "gen_logs.h"
#include "metrics/exposition.h"
#include "pipeline/replay.h"
#include "pipeline/tailer.h"
#include "ratio_report.h"
#include "simdjson_floor.h"
#include "telemetry/state.h"

namespace {

const size_t kAccessLines = std::getenv("QV_BENCH_ACCESS_LINES") ? std::stoul(std::getenv("QV_BENCH_ACCESS_LINES")) : 1000000;
const size_t kAuditLines = kAccessLines / 10;

struct Files {
  std::string dir, access, audit;
  size_t accessBytes = 0, auditBytes = 0;
  Files() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-replay-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    access = dir + "/access.jsonl";
    audit = dir + "/audit.log";
    accessBytes = write(access, kAccessLines, false);
    auditBytes = write(audit, kAuditLines, true);
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static size_t write(const std::string& path, size_t n, bool audit,
                      qv::bench::Traffic traffic = qv::bench::Traffic::Ordinary) {
    qv::bench::LogGenerator gen(audit ? 11 : 7, traffic);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string l = audit ? gen.auditLine() : gen.accessLine();
      l.push_back('\n');
      bytes += l.size();
      std::fwrite(l.data(), 1, l.size(), f);
    }
    std::fclose(f);
    return bytes;
  }
};

Files& files() {
  static Files f;
  return f;
}

// The hostile access log, written on first use beside the others.
const std::string& hostileAccess() {
  static const std::string path = [] {
    std::string p = files().dir + "/hostile.jsonl";
    Files::write(p, kAccessLines, false, qv::bench::Traffic::Hostile);
    return p;
  }();
  return path;
}

// CPU seconds used by the whole process so far (all threads).
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Lines per CPU second of the whole process: comparable across runs on a busy machine.
void cpuRate(benchmark::State& state, double cpuStart, uint64_t lines) {
  double cpu = processCPUSeconds() - cpuStart;
  state.counters["process_cpu_s"] = cpu;
  state.counters["lines_per_cpu_s"] = cpu > 0 ? static_cast<double>(lines) / cpu : 0;
}

double peakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

qv::Config benchConfig(bool geo) {
  qv::Config cfg = qv::DefaultConfig();
  cfg.AccessLogPath = files().access;
  cfg.AuditLogPath = files().audit;
  cfg.StateDir = files().dir + "/state";
  cfg.GeoIPEnabled = geo;
  cfg.GeoIPReader = "library";
  cfg.GeoIPDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-city.mmdb";
  cfg.GeoIPASNDatabasePath = std::string(QV_FIXTURES_DIR) + "/geo/test-asn.mmdb";
  return cfg;
}

// The floor: read the access file line by line and walk every member with
// simdjson ondemand, copying nothing.
void BM_AccessParseFloor(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  size_t lines = 0, sink = 0;
  files();
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    int fd = ::open(files().access.c_str(), O_RDONLY);
    qv::LineReader lr(fd, files().access);
    std::string_view line;
    while (lr.next(line) == qv::LineReader::Status::Line) {
      simdjson::padded_string copy(line);
      if (!qv::bench::walkEveryMember(parser, copy, sink)) continue;
      lines++;
    }
    ::close(fd);
  }
  benchmark::DoNotOptimize(sink);
  cpuRate(state, cpu0, lines);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(files().accessBytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}

// One run of a child command: wall time, CPU time and peak RSS of the child.
struct ChildRun {
  double wallS = 0, cpuS = 0, peakRSSMiB = 0;
  bool ok = false;
};

ChildRun runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return run;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return run;
  run.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpuS = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  run.peakRSSMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// A settings file for the replay of the generated logs (the hostile access
// log when `hostile`; `unbounded` sets both label bounds to 0).
std::string writeSettings(bool geo, bool hostile = false, bool unbounded = false) {
  const qv::Config cfg = benchConfig(geo);
  const std::string path = files().dir + (geo ? "/geo-on" : "/geo-off") + (hostile ? "-hostile" : "") +
                           (unbounded ? "-unbounded" : "") + ".yaml";
  const std::string access = hostile ? hostileAccess() : cfg.AccessLogPath;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f,
               "telemetry:\n  accessLogPath: %s\n  stateDir: %s\n%swaf:\n  auditLogPath: %s\n"
               "geoip:\n  enabled: %s\n  reader: library\n  database: %s\n  asnDatabase: %s\n",
               access.c_str(), cfg.StateDir.c_str(), unbounded ? "  maxLabelValues: 0\n  maxSeriesValues: 0\n" : "",
               cfg.AuditLogPath.c_str(), geo ? "true" : "false",
               cfg.GeoIPDatabasePath.c_str(), cfg.GeoIPASNDatabasePath.c_str());
  // The generated logs hold about 34,000 distinct client addresses; with
  // GeoIP on the cache is sized for them, as an operator would for such
  // traffic, so that the resolver answers mostly from it. The hostile log's
  // addresses are all new: its cache keeps the default size.
  if (geo && !hostile) std::fprintf(f, "  cacheSize: 65536\n");
  std::fclose(f);
  return path;
}

void replayBoth(benchmark::State& state, bool geo, bool hostile = false, bool unbounded = false) {
  const std::string settings = writeSettings(geo, hostile, unbounded);
  const uint64_t lines = kAccessLines + kAuditLines;
  double cpu = 0, rss = 0;
  for (auto _ : state) {
    ChildRun run = runChild({QV_AGENT_BINARY, "replay-logs", "--config", settings});
    if (!run.ok) {
      state.SkipWithError("replay-logs failed");
      return;
    }
    state.SetIterationTime(run.wallS);
    cpu += run.cpuS;
    rss = std::max(rss, run.peakRSSMiB);
  }
  state.counters["process_cpu_s"] = cpu;
  state.counters["lines_per_cpu_s"] = cpu > 0 ? static_cast<double>(lines * state.iterations()) / cpu : 0;
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(files().accessBytes + files().auditBytes) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = rss;
}

void BM_ReplayGeoOff(benchmark::State& state) { replayBoth(state, false); }
void BM_ReplayGeoOn(benchmark::State& state) { replayBoth(state, true); }
// The hostile access log with the default label bounds (arg 1) and without (arg 0).
void BM_ReplayHostile(benchmark::State& state) { replayBoth(state, true, true, state.range(0) == 0); }

// Renders the /metrics page, as the route does (snapshot, then exposition),
// of a store that replayed the ordinary (arg 0) or the hostile (arg 1) access
// log with the default label bounds: time per page and its size.
void BM_MetricsPage(benchmark::State& state) {
  qv::Config cfg = benchConfig(true);
  if (state.range(0) == 1) cfg.AccessLogPath = hostileAccess();
  cfg.AuditLogPath = files().dir + "/no-audit.log";
  auto st = qv::NewState(cfg);
  qv::ReplayReport report;
  qv::replayAccess(*st, report, cfg);
  qv::MetricsSnapshot snap;
  std::string page;
  for (auto _ : state) {
    page.clear();
    st->MetricsInto(snap);
    qv::WritePrometheus(page, "bench", "bench", snap);
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_MiB"] = static_cast<double>(page.size()) / (1024.0 * 1024.0);
  state.counters["http_series"] = static_cast<double>(snap.HTTPSeries.size());
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}

// A writer appends access lines as fast as it can; the access tailer, polling
// without pause, handles them (parse, record, offset save per line).
void BM_TailerKeepUp(benchmark::State& state) {
  const size_t n = 200000;
  std::vector<std::string> lines = qv::bench::generateAccessLines(2000, 3);
  uint64_t handled = 0;
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = files().dir + "/tail";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    qv::Config cfg = benchConfig(false);
    cfg.AccessLogPath = dir + "/access.jsonl";
    cfg.StateDir = dir + "/state";
    auto st = qv::NewState(cfg);
    { std::FILE* f = std::fopen(cfg.AccessLogPath.c_str(), "wb"); std::fclose(f); }
    std::atomic<uint64_t> seen{0};
    // The access tailer's own handlers, counting the lines handled.
    qv::AccessTailHandlers h = qv::accessTailHandlers(*st, cfg.AccessLogSchema);
    qv::Tailer tailer(cfg.AccessLogPath, cfg.StateDir + "/access.offset", false,
                      [&](std::string_view line) {
                        h.onLine(line);
                        seen++;
                      },
                      h.onError);
    tailer.onPollEnd(h.onPollEnd);
    state.ResumeTiming();
    std::thread writer([&] {
      int fd = ::open(cfg.AccessLogPath.c_str(), O_WRONLY | O_APPEND);
      std::string batch;
      for (size_t i = 0; i < n; ++i) {
        batch += lines[i % lines.size()];
        batch.push_back('\n');
        if (batch.size() > 32 * 1024) {
          (void)::write(fd, batch.data(), batch.size());
          batch.clear();
        }
      }
      (void)::write(fd, batch.data(), batch.size());
      ::close(fd);
    });
    while (seen.load() < n) tailer.poll();
    writer.join();
    handled += seen.load();
  }
  cpuRate(state, cpu0, handled);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(handled), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReplayGeoOff)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ReplayGeoOn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ReplayHostile)->ArgName("bounded")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_MetricsPage)->ArgName("hostile")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_AccessParseFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TailerKeepUp)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::runWithRatios(argc, argv,
                                  {{"BM_ReplayGeoOff", "BM_AccessParseFloor", "lines_per_s"},
                                   {"BM_ReplayGeoOn", "BM_AccessParseFloor", "lines_per_s"},
                                   {"BM_ReplayHostile/bounded:1", "BM_ReplayGeoOn", "lines_per_s"},
                                   {"BM_ReplayHostile/bounded:1", "BM_ReplayHostile/bounded:0", "peak_rss_MiB"},
                                   {"BM_MetricsPage/hostile:1", "BM_MetricsPage/hostile:0", "page_MiB"}});
}
