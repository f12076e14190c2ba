// The running agent: settings check, runtime directories, optional start-up
// replay, background workers, the HTTP API and an orderly stop.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qv {

class State;
class ConfigManager;

class App {
 public:
  App(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager, std::string version,
      std::string build);

  // Runs until SIGINT or SIGTERM, a listener failure, or `parent` is stopped.
  // No error after an orderly shutdown; otherwise the first error that stopped
  // it (invalid settings, a TLS certificate or key of the web configuration
  // that cannot be used, a directory that cannot be created, another agent
  // running with the same state directory, the listener's
  // error, or "context deadline exceeded" when requests were still running 5
  // seconds into the shutdown).
  Error Run(std::stop_token parent = {});

  // How long Run waits, after the HTTP shutdown, for the workers to notice the
  // stop (they are abandoned after that; the process ends them).
  static constexpr std::chrono::milliseconds kWorkerGrace{3000};

 private:
  Config cfg;
  std::shared_ptr<State> state;
  std::shared_ptr<ConfigManager> manager;
  std::string version;
  std::string build;
};

// The file in StateDir whose lock a running agent holds.
inline constexpr std::string_view kStateLockFile = "agent.lock";

// Builds the agent from its five parts.
App NewApp(Config cfg, std::shared_ptr<State> state, std::shared_ptr<ConfigManager> manager, std::string version,
           std::string build);

// True when a worker thread or a request of some App::Run was still busy when Run returned.
bool workersStillRunning();

}  // namespace qv
