// The long-running sub-commands, entered from the command line with the final
// settings. Each writes its own output and diagnostics and returns the
// process exit status.
#pragma once

#include "config/config.h"

namespace qv {

// "run": builds the shared state, configuration manager and agent from copies
// of `cfg` and runs until the agent stops; prints "agent error: ..." and
// returns 1 when the run loop fails.
int runAgent(const Config& cfg);

// "replay-logs": replays both logs into a fresh state (reset first when
// `reset`) and writes the {"replay", "status"} document to standard output.
int runReplay(const Config& cfg, bool reset);

}  // namespace qv
