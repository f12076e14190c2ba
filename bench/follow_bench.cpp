// The agent's follow mode end to end: `quorvantil-agent run` (a child
// process, so its CPU time is its own) follows a generated access or audit
// log, lines are appended while it runs, and the time is taken from appended
// file to recorded telemetry, as the status document's event count shows it.
//
// Each iteration appends one marker line first and waits until it is
// counted: the tailer has just polled, and the batch appended next is whole
// in the file before the following poll (a second later) begins. The clock
// starts when the count is first seen to move and stops when it reaches the
// batch's end, so the wait for that poll is not counted; the time shown is
// the window scaled to the whole batch (batch / rate), so a build's time and
// rate compare directly with another build's (bench/side_by_side.py).
//
// The program drives only the agent's command line and its status route, so
// the same source builds beside an older agent for a side-by-side run.
// QV_BENCH_FOLLOW_LINES sets the access batch (default 200,000; the audit
// batch is a fifth of it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gen_logs.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t kAccessBatch =
    std::getenv("QV_BENCH_FOLLOW_LINES") ? std::stoul(std::getenv("QV_BENCH_FOLLOW_LINES")) : 200000;
const size_t kAuditBatch = kAccessBatch / 5;
// How often the status document is asked for while a batch is read
// (QV_BENCH_STATUS_MS, default 5).
const auto kStatusInterval =
    std::chrono::milliseconds(std::getenv("QV_BENCH_STATUS_MS") ? std::stoul(std::getenv("QV_BENCH_STATUS_MS")) : 5);

// Sends a GET and returns the answer's body; nullopt when there is no 200.
std::optional<std::string> httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const auto body = got.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return got.substr(body + 4);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// CPU seconds the process `pid` has used so far.
double cpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One agent following two logs in a temporary directory.
class FollowingAgent {
 public:
  FollowingAgent() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-follow-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    access = dir_ + "/access.jsonl";
    audit = dir_ + "/audit.log";
    std::ofstream(access).flush();
    std::ofstream(audit).flush();
    port_ = freePort();
    const std::string settings = dir_ + "/agent.yaml";
    std::ofstream y(settings);
    const int unused = freePort();
    y << "server:\n  listenAddress: 127.0.0.1:" << port_ << "\n"
      << "nginx:\n  binary: " << dir_ << "/no-such-nginx\n  config: " << dir_ << "/nginx/nginx.conf\n"
      << "  statusUrl: http://127.0.0.1:" << unused << "/nginx_status\n"
      << "  healthUrl: http://127.0.0.1:" << unused << "/healthz\n"
      << "  generatedDir: " << dir_ << "/generated\n  sitesDir: " << dir_ << "/sites.d\n"
      << "  upstreamsDir: " << dir_ << "/upstreams.d\n  policiesDir: " << dir_ << "/policies.d\n"
      << "  templatesDir: " << dir_ << "/templates\n"
      << "prometheus:\n  exporterBinary: " << dir_ << "/no-such-exporter\n  exporterArgsFile: " << dir_
      << "/exporter.args\n"
      << "telemetry:\n  accessLogPath: " << access << "\n  errorLogPath: " << dir_ << "/error.log\n"
      << "  stateDir: " << dir_ << "/state\n"
      << "waf:\n  auditLogPath: " << audit << "\n"
      << "storage:\n  databasePath: " << dir_ << "/db/quorvantil.db\n  snapshotsDir: " << dir_ << "/snapshots\n"
      << "agent:\n  healthChecksEnabled: false\n"
      << "geoip:\n  enabled: false\n";
    y.close();
    std::vector<std::string> args{QV_AGENT_BINARY, "run", "--config", settings, "--no-exporter"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && Clock::now() < deadline) {
      if (httpGet(port_, "/healthz")) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FollowingAgent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FollowingAgent(const FollowingAgent&) = delete;
  FollowingAgent& operator=(const FollowingAgent&) = delete;

  bool up() const { return up_; }
  pid_t pid() const { return pid_; }

  // Events of the log ("access" or "modsecurity_audit") in the status document.
  std::optional<uint64_t> events(const char* log) {
    auto body = httpGet(port_, "/quorvantil/api/v1/status");
    if (!body) return std::nullopt;
    simdjson::padded_string text(*body);
    simdjson::dom::element doc;
    if (parser_.parse(text).get(doc)) return std::nullopt;
    uint64_t n = 0;
    if (doc["logs"][log]["events"].get(n)) return std::nullopt;
    return n;
  }

  std::string access, audit;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
  simdjson::dom::parser parser_;
};

void appendAll(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, std::min<size_t>(text.size() - done, 1 << 20));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Waits until the log's event count reaches `want`; false after 120 s.
bool waitFor(FollowingAgent& agent, const char* log, uint64_t want) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    if (agent.events(log).value_or(0) >= want) return true;
    std::this_thread::sleep_for(kStatusInterval);
  }
  return false;
}

void follow(benchmark::State& state, bool audit) {
  const size_t batch = audit ? kAuditBatch : kAccessBatch;
  const char* log = audit ? "modsecurity_audit" : "access";
  qv::bench::LogGenerator gen(audit ? 11 : 7);
  std::string text, marker = (audit ? gen.auditLine() : gen.accessLine()) + "\n";
  for (size_t i = 0; i < batch; ++i) text += (audit ? gen.auditLine() : gen.accessLine()) + "\n";
  FollowingAgent agent;
  if (!agent.up()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const std::string& path = audit ? agent.audit : agent.access;
  uint64_t counted = 0, timedLines = 0;
  double timedSeconds = 0, cpuSeconds = 0;
  for (auto _ : state) {
    // The marker counted: a poll has just happened.
    appendAll(path, marker);
    if (!waitFor(agent, log, ++counted)) {
      state.SkipWithError("the marker line was never counted");
      return;
    }
    appendAll(path, text);
    const uint64_t want = counted + batch;
    std::optional<uint64_t> first;
    Clock::time_point t0;
    double cpu0 = 0;
    for (;;) {
      const uint64_t now = agent.events(log).value_or(counted);
      if (!first && now > counted) {
        first = now;
        t0 = Clock::now();
        cpu0 = cpuSecondsOf(agent.pid());
      }
      if (now >= want) break;
      std::this_thread::sleep_for(kStatusInterval);
    }
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    const uint64_t lines = want - *first;
    cpuSeconds += cpuSecondsOf(agent.pid()) - cpu0;
    counted = want;
    if (lines == 0 || window <= 0) {
      state.SkipWithError("the whole batch was counted at once: make it larger");
      return;
    }
    timedLines += lines;
    timedSeconds += window;
    state.SetIterationTime(window * static_cast<double>(batch) / static_cast<double>(lines));
  }
  state.counters["lines_per_s"] = static_cast<double>(timedLines) / timedSeconds;
  state.counters["agent_cpu_us_per_line"] = cpuSeconds * 1e6 / static_cast<double>(timedLines);
  state.counters["batch_lines"] = static_cast<double>(batch);
}

void BM_FollowAccess(benchmark::State& state) { follow(state, false); }
void BM_FollowAudit(benchmark::State& state) { follow(state, true); }

BENCHMARK(BM_FollowAccess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_FollowAudit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
