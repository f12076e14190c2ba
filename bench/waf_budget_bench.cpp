// Memory kept by the recent WAF events when ModSecurity writes very large
// audit lines: transactions of about 7 MB (3,500 rule messages each) decoded
// and recorded into the store as the audit tailer does, with the settings'
// default budget per event and with none (the agent before the budget, whose
// count is capped: it keeps about 9 MB per event), then the /waf/events
// answer over them. Also `quorvantil-agent replay-logs` over the same lines
// as child processes, this build's agent beside an older one named by
// QV_OLD_AGENT (when set), each with its own peak RSS.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "api/documents.h"
#include "base/json.h"
#include "config/config.h"
#include "gen_logs.h"
#include "ingest/waf_event.h"
#include "telemetry/state.h"

namespace {

constexpr size_t kMessages = 3500;

// One large transaction; each recording gives it a new unique_id of the same length.
const std::string& largeLine() {
  static const std::string line = qv::bench::LogGenerator(5).largeAuditLine(kMessages);
  return line;
}

void setUniqueID(std::string& line, uint64_t n) {
  static const std::string key = "\"unique_id\":\"";
  const size_t at = line.find(key) + key.size();
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(n));
  line.replace(at, 16, id, 16);
}

// Resident and peak resident memory of this process, in MiB.
double statusMiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(field, 0) == 0) return std::stod(l.substr(std::string(field).size())) / 1024.0;
  }
  return 0;
}

// Starts a new peak: the kernel's high-water mark of resident memory is set
// back to the current resident size.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

qv::Config settings(int64_t eventBytes) {
  qv::Config cfg = qv::DefaultConfig();
  cfg.GeoIPEnabled = false;
  if (eventBytes >= 0) cfg.WAFMaxEventBytes = eventBytes;
  return cfg;
}

// Args: budget per event (-1: none), events recorded.
void BM_RecordLargeAuditLines(benchmark::State& state) {
  const int64_t budget = state.range(0);
  const auto events = static_cast<uint64_t>(state.range(1));
  std::string line = largeLine();
  double peak = 0, kept = 0, answerPeak = 0, answerMiB = 0, answerMs = 0;
  for (auto _ : state) {
    const double before = statusMiB("VmRSS:");
    resetPeak();
    {
      qv::State st(settings(budget < 0 ? std::numeric_limits<int64_t>::max() : budget), nullptr);
      qv::WAFEvent ev;
      for (uint64_t i = 0; i < events; ++i) {
        setUniqueID(line, i);
        if (!qv::ParseWAFAuditLineInto(std::string_view(line), ev).ok()) {
          state.SkipWithError("the large line did not parse");
          return;
        }
        st.RecordWAFEventFrom(ev);
      }
      ev = qv::WAFEvent{};
      kept = statusMiB("VmRSS:") - before;
      peak = statusMiB("VmHWM:");
      if (st.WAFSummary().MessageMatches != events * (kMessages + 1)) {
        state.SkipWithError("messages were not all counted");
        return;
      }
      // The answer of GET /waf/events?limit=1000, as the route builds it.
      resetPeak();
      const auto t0 = std::chrono::steady_clock::now();
      qv::WAFEventsDocument doc;
      doc.Events = st.WAFEvents(1000, "", "", "");
      doc.Count = static_cast<int64_t>(doc.Events.size());
      const std::string body = qv::json::encode(doc);
      answerMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      answerMiB = static_cast<double>(body.size()) / (1 << 20);
      answerPeak = statusMiB("VmHWM:");
    }
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["peak_rss_MiB"] = peak;  // while recording
  state.counters["answer_peak_rss_MiB"] = answerPeak;
  state.counters["kept_MiB"] = kept;
  state.counters["kept_KiB_per_event"] = kept * 1024 / static_cast<double>(events);
  state.counters["answer_MiB"] = answerMiB;
  state.counters["answer_ms"] = answerMs;
}
BENCHMARK(BM_RecordLargeAuditLines)
    ->ArgNames({"budget", "events"})
    ->Args({65536, 1000})
    ->Args({-1, 40})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A directory for the logs, removed at exit.
struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-waf-budget-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The settings of a replay of an audit log of `n` large lines, written once per count.
std::string auditLog(size_t n) {
  static const BenchDir benchDir;
  const std::string& dir = benchDir.path;
  const std::string path = dir + "/audit-" + std::to_string(n) + ".log";
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    std::string line = largeLine();
    for (size_t i = 0; i < n; ++i) {
      setUniqueID(line, i);
      out << line << '\n';
    }
    std::ofstream(dir + "/settings-" + std::to_string(n) + ".yaml")
        << "telemetry:\n  accessLogPath: " << dir << "/access.jsonl\n  stateDir: " << dir << "/state-" << n
        << "\nwaf:\n  auditLogPath: " << path << "\ngeoip:\n  enabled: false\n";
  }
  return dir + "/settings-" + std::to_string(n) + ".yaml";
}

// Peak RSS in MiB of `agent replay-logs` over the settings' logs; negative on failure.
double replayPeakMiB(const std::string& agent, const std::string& settings) {
  std::vector<std::string> args = {agent, "replay-logs", "--config", settings};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Args: 0 this build's agent, 1 the older one; lines replayed.
void BM_ReplayLargeAuditLines(benchmark::State& state) {
  const char* old = std::getenv("QV_OLD_AGENT");
  const std::string agent = state.range(0) == 0 ? QV_AGENT_BINARY : (old ? old : "");
  if (agent.empty()) {
    state.SkipWithError("QV_OLD_AGENT is not set");
    return;
  }
  const std::string cfg = auditLog(static_cast<size_t>(state.range(1)));
  double peak = 0;
  for (auto _ : state) peak = replayPeakMiB(agent, cfg);
  if (peak < 0) state.SkipWithError("replay-logs failed");
  state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_ReplayLargeAuditLines)
    ->ArgNames({"old", "lines"})
    ->Args({0, 40})
    ->Args({1, 40})
    ->Args({0, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
