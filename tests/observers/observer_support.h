// Helpers shared by the observer tests: settings, a store, a thread that
// loses root's file-system privileges, and a private nginx with N workers.
#pragma once

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "nginx/nginx_instance.h"
#include "telemetry/state.h"

namespace qv::testing {

// Default settings with every path under `root`.
inline qv::Config observerConfig(const fs::path& root) {
  qv::Config c = qv::DefaultConfig();
  c.GeneratedDir = (root / "generated").string();
  c.AccessLogPath = (root / "logs" / "access.jsonl").string();
  c.AuditLogPath = (root / "logs" / "audit.log").string();
  c.UpstreamsDir = (root / "upstreams.d").string();
  c.ExporterArgsFile = (root / "exporter.args").string();
  c.NginxBinary = kNginx;
  return c;
}

// A store without a geo resolver.
inline std::unique_ptr<qv::State> makeState(const qv::Config& cfg) { return std::make_unique<qv::State>(cfg, nullptr); }

inline qv::ExporterStatus exporterOf(const qv::State& s) {
  return s.Read([](const qv::StateView& v) { return v.exporter; });
}

// Runs `fn` on a thread whose file-system identity is "nobody": root's
// permission overrides are gone there, so mode bits apply as for any user.
inline void asNobody(const std::function<void()>& fn) {
  std::thread t([&] {
    ::setfsuid(65534);
    ::setfsgid(65534);
    fn();
  });
  t.join();
}

// Polls `cond` every 20 ms for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// A private nginx (see NginxInstance) with `workers` worker processes.
class MultiWorkerNginx {
 public:
  MultiWorkerNginx(const fs::path& root, int workers) : root_(root), nginx_(root) {
    std::string conf = readFile(root_ / "nginx.conf");
    const std::string from = "worker_processes 1;";
    conf.replace(conf.find(from), from.size(), "worker_processes " + std::to_string(workers) + ";");
    writeFile(root_ / "nginx.conf", conf);
  }
  bool start() { return nginx_.start(); }
  void stop() { nginx_.stop(); }
  // The master's process id from its pid file (0 when not written yet).
  int64_t masterPID() const {
    std::string text = readFile(root_ / "nginx.pid");
    try {
      return text.empty() ? 0 : std::stoll(text);
    } catch (...) {
      return 0;
    }
  }
  NginxInstance& instance() { return nginx_; }

 private:
  fs::path root_;
  NginxInstance nginx_;
};

// Writes an executable shell script.
inline void writeScript(const fs::path& p, const std::string& body) {
  writeFile(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace qv::testing
