#include "agent/commands.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/app.h"
#include "agent/version.h"
#include "nginx/config_manager.h"
#include "pipeline/replay.h"
#include "telemetry/state.h"

namespace qv {

int runAgent(const Config& cfg) {
  App app = NewApp(cfg, NewState(cfg), NewConfigManager(cfg), std::string(kAgentVersion), std::string(kAgentBuild));
  Error err = app.Run();
  int status = 0;
  if (!err.ok()) {
    std::fprintf(stderr, "agent error: %s\n", err.message().c_str());
    status = 1;
  }
  if (workersStillRunning()) {
    // A worker still busy past the grace period must not race the process's
    // own teardown: end here, as the run loop's contract allows.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

int runReplay(const Config& cfg, bool reset) { return replayLogsCommand(cfg, reset, kAgentVersion, kAgentBuild); }

}  // namespace qv
