// Argument lists (NUL-separated) through the flag parser of a set shaped like
// the agent's sub-commands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/flags.h"

// Cuts the input at NUL bytes into arguments, parses them against two string and two boolean
// flags, and aborts if the leftovers are not the end of the list or an error has no message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // The last argument has no NUL to close it: "a\0" gives "a" and "", while empty input gives no
  // arguments.
  if (size > 0) args.push_back(cur);

  qv::FlagSet fs("run");
  std::string config, listen;
  bool noExporter = false, reset = true;
  fs.stringFlag("config", &config, "/etc/quorvantil/quorvantil.yaml", "configuration file");
  fs.stringFlag("listen", &listen, "", "override listen address");
  fs.boolFlag("no-exporter", &noExporter, false, "do not start nginx-prometheus-exporter");
  fs.boolFlag("reset", &reset, true, "reset in-memory telemetry before replay");
  qv::FlagParse res = fs.parse(args);
  if (res.status == qv::FlagParse::Status::OK) {
    // What is left is a tail of the arguments.
    const auto& rest = fs.rest();
    // Must come first: the unsigned subtraction below would wrap if rest were longer.
    if (rest.size() > args.size()) std::abort();
    for (size_t i = 0; i < rest.size(); ++i) {
      // With 5 arguments and 2 left, rest[0] must equal args[3].
      if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
    }
  } else if (res.status == qv::FlagParse::Status::Error && res.error.empty()) {
    std::abort();
  }
  (void)fs.usage();
  return 0;
}
