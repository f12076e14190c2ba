#include "agent/commands.h"

#include <cstdio>

namespace qv {

// This build carries no agent run loop and no log replay yet: both
// sub-commands say so plainly and fail.

int runAgent(const Config&) {
  std::fputs("run: not available in this build\n", stderr);
  return 1;
}

int runReplay(const Config&, bool) {
  std::fputs("replay-logs: not available in this build\n", stderr);
  return 1;
}

}  // namespace qv
