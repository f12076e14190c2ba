#include "agent/app.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/request_guard.h"
#include "base/file_lock.h"
#include "base/paths.h"
#include "api/server.h"
#include "api/tls_context.h"
#include "nginx/config_manager.h"
#include "nginx/stub_status.h"
#include "observers/exporter.h"
#include "observers/runtime.h"
#include "observers/upstreams.h"
#include "pipeline/replay.h"
#include "pipeline/tail_gate.h"
#include "pipeline/tailer.h"
#include "telemetry/state.h"

namespace qv {

namespace {

std::atomic<int> busyWorkers{0};
std::atomic<bool> abandonedRequests{false};

// Background tasks of one run: each runs on its own thread until the run
// context is stopped. Run does not wait for them beyond a short grace period.
class WorkerGroup {
 public:
  void start(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    finished_.push_back(done->get_future());
    busyWorkers.fetch_add(1);
    std::thread([body = std::move(body), done]() mutable {
      body();
      busyWorkers.fetch_sub(1);
      done->set_value();
    }).detach();
  }

  // Waits until every worker has returned or `grace` has passed.
  void waitFor(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& f : finished_)
      if (f.wait_until(deadline) != std::future_status::ready) return;
  }

 private:
  std::vector<std::future<void>> finished_;
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal";
  }
}

// Waits until `ready` holds a value, SIGINT or SIGTERM arrives (the shutdown
// message is written then) or `run` is stopped. True when `ready` holds a value.
template <typename T>
bool waitReadyOrStop(std::future<T>& ready, const sigset_t& signals, const std::stop_source& run) {
  const struct timespec tick{0, 100'000'000};
  for (;;) {
    if (ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      std::fprintf(stderr, "received signal %s, shutting down\n", signalName(sig));
      return false;
    }
    // Log rotation and "systemctl reload" send these: the agent keeps running.
    // Settings are read once at start and the logs are followed by path, so
    // there is nothing to re-read or reopen.
    if (sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2)
      std::fprintf(stderr, "received signal %s, ignored: settings are read only at start\n", signalName(sig));
    if (run.stop_requested()) return false;
  }
}

}  // namespace

bool workersStillRunning() { return busyWorkers.load() > 0 || abandonedRequests.load(); }

App::App(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager, std::string version,
         std::string build)
    : cfg(std::move(cfg)),
      state(std::move(state)),
      manager(std::move(manager)),
      version(std::move(version)),
      build(std::move(build)) {}

App NewApp(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager, std::string version,
           std::string build) {
  return App(std::move(cfg), std::move(state), std::move(manager), std::move(version), std::move(build));
}

Error App::Run(std::stop_token parent) {
  if (auto err = cfg.Validate(); !err.ok()) return err;
  if (auto err = cfg.EnsureRuntimeDirs(); !err.ok()) return err;
  // One agent per state directory: two would count every line twice and
  // overwrite each other's offsets.
  std::unique_ptr<FileLock> stateLock;
  if (!cfg.StateDir.empty()) {
    auto locked = FileLock::acquire(joinPath(cfg.StateDir, kStateLockFile));
    if (!locked.ok())
      return errorf("another agent is running with state directory {}: {}", cfg.StateDir, locked.error.message());
    stateLock = std::move(locked.value);
  }
  // ModSecurity's Include of the WAF exclusion file needs the file to exist.
  if (manager) {
    if (Error err = manager->EnsureExclusionFile(); !err.ok()) {
      std::fprintf(stderr, "WAF exclusion file: %s\n", err.message().c_str());
    }
  }
  // The certificate and key are read before anything starts, so a file that
  // cannot be used stops the start with its name.
  auto [tls, tlsErr] = http::TLSSourceFor(cfg.Web);
  if (!tlsErr.ok()) return tlsErr;

  // SIGINT and SIGTERM (stop), SIGHUP, SIGUSR1 and SIGUSR2 (logged, never
  // fatal) are taken synchronously by this thread; every thread started from
  // here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  sigset_t previousMask;
  pthread_sigmask(SIG_BLOCK, &signals, &previousMask);
  // A signal that arrives during the shutdown has no further effect: it is
  // taken here before the earlier mask comes back.
  struct MaskRestore {
    sigset_t signals, mask;
    ~MaskRestore() {
      const struct timespec zero{0, 0};
      while (sigtimedwait(&signals, nullptr, &zero) > 0) {
      }
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  } restoreMask{signals, previousMask};

  std::stop_source run;
  std::stop_callback parentStop(parent, [&run] { run.request_stop(); });
  struct CancelOnExit {
    std::stop_source& s;
    ~CancelOnExit() { s.request_stop(); }
  } cancelOnExit{run};

  // A start-up replay finishes before anything listens; the tailers then begin
  // where it stopped reading, so no line is counted twice. SIGINT and SIGTERM
  // are watched meanwhile: a stop during the replay ends the run at once and
  // leaves the replay to the process's end.
  WorkerGroup workers;
  // A replay through the API pauses the tailers with this gate.
  auto gate = std::make_shared<TailGate>();
  TailerStart accessStart{std::nullopt, gate}, auditStart{std::nullopt, gate};
  if (cfg.ReplayLogsOnStart) {
    auto replayed = std::make_shared<std::promise<ReplayReport>>();
    auto report = replayed->get_future();
    workers.start([replayed, st = state, c = cfg] { replayed->set_value(ReplayLogs(*st, true, c)); });
    if (!waitReadyOrStop(report, signals, run)) return Error();
    ReplayReport done = report.get();
    accessStart.startAt = done.AccessReached();
    auditStart.startAt = done.AuditReached();
  }

  const std::stop_token ctx = run.get_token();
  workers.start([ctx, st = state, c = cfg, accessStart] { startAccessTailer(ctx, st, c, accessStart); });
  workers.start([ctx, st = state, c = cfg, auditStart] { startAuditTailer(ctx, st, c, auditStart); });
  workers.start([ctx, st = state, c = cfg] { pollNginxStatus(ctx, *st, c); });
  workers.start([ctx, st = state, c = cfg] { startRuntimeObservers(ctx, *st, c); });
  workers.start([ctx, st = state, c = cfg] { startUpstreamHealth(ctx, *st, c); });
  workers.start([ctx, st = state, c = cfg] { manageExporter(ctx, *st, c); });

  Server server = NewServer(cfg, state, manager, version, build);
  server.setTailGate(gate);
  http::Options options;
  options.headerTimeout = std::chrono::seconds(5);
  auto [handler, runInline] = server.Endpoints();
  options.runInline = std::move(runInline);
  options.tls = tls;
  auto listening = http::HTTPServer::listen(cfg.ListenAddress, std::move(handler), options);
  if (!listening.error.ok()) {
    run.request_stop();
    return listening.error;
  }
  http::HTTPServer& listener = *listening.value;
  // TLS and basic authentication come only with a web configuration file; without them, a listener
  // beyond loopback serves the control routes to the whole network.
  const bool hasWebConfig = cfg.Web.TLSEnabled || !cfg.Web.Users.empty();
  if (std::string warning = http::exposedListenerWarning(cfg.ListenAddress, hasWebConfig); !warning.empty())
    std::fprintf(stderr, "%s\n", warning.c_str());

  std::promise<Error> served;
  auto servedResult = served.get_future();
  std::thread serveThread([&listener, &served] { served.set_value(listener.serve()); });

  Error result;
  bool shutdown = true;
  if (waitReadyOrStop(servedResult, signals, run)) {
    // Serving ended on its own: with an error (the listener failed) the run
    // ends at once, without the shutdown.
    if (Error err = servedResult.get(); !err.ok()) {
      run.request_stop();
      result = err;
      shutdown = false;
    }
  }

  if (shutdown) {
    run.request_stop();
    result = listener.shutdown(std::chrono::seconds(5));
  }
  serveThread.join();
  if (!result.ok() && shutdown) {
    // Requests still running past the limit (a replay may take minutes) are
    // left to the process's end rather than waited for here.
    abandonedRequests.store(true);
    (void)listening.value.release();
  }
  workers.waitFor(kWorkerGrace);
  return result;
}

}  // namespace qv
