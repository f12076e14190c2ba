#include "agent/cli.h"

#include <cstdio>
#include <string_view>

namespace qv {

int runCommandLine(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view cmd = argv[1];
    if (cmd == "version" || cmd == "--version" || cmd == "-v") {
      std::fputs("palvex-quorvantil-agent 0.7.0 (1.palvexd13)\n", stdout);
      return 0;
    }
  }
  std::fputs("Usage:\n", stderr);
  return 2;
}

}  // namespace qv
