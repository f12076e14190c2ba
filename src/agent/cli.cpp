/*
 * Turns an argument list into one sub-command and an exit status. The first argument picks the
 * command and the rest go to its own flag set; a result of zero or more from flag parsing ends the
 * command before any settings are read. The commands that need settings then load them through one
 * shared step that also checks the files' safety, and only after that start the agent, replay the
 * logs or validate. Errors and usage go to stderr, while the version line and "config ok" go to
 * stdout.
 */
#include "agent/cli.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "agent/commands.h"
#include "agent/flags.h"
#include "agent/version.h"
#include "api/tls_context.h"
#include "config/config.h"
#include "config/file_safety.h"

namespace qv {

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  quorvantil-agent run [--config /etc/quorvantil/quorvantil.yaml] [--listen 127.0.0.1:9443] "
    "[--no-exporter] [--replay-logs]\n"
    "  quorvantil-agent check-config [--config /etc/quorvantil/quorvantil.yaml]\n"
    "  quorvantil-agent replay-logs [--config /etc/quorvantil/quorvantil.yaml] [--reset]\n"
    "  quorvantil-agent version\n";

// Writes by length, so the view needs no terminating zero and a % in the text is not taken as a
// format.
void writeErr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }
void writeOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void defineConfigFlag(FlagSet& fs, std::string* path) {
  fs.stringFlag("config", path, std::string(kDefaultConfigPath), "configuration file");
}

// Parses the sub-command's flags; returns -1 to go on, else the exit status.
int parseFlags(FlagSet& fs, const std::vector<std::string>& args) {
  const FlagParse res = fs.parse(args);
  switch (res.status) {
    case FlagParse::Status::OK:
      return -1;
    // Asking for help is a success: the usage text still goes to stderr, but the status is 0,
    // where a bad flag gives 2.
    case FlagParse::Status::Help:
      writeErr(fs.usage());
      return 0;
    case FlagParse::Status::Error:
      writeErr(res.error + "\n");
      writeErr(fs.usage());
      return 2;
  }
  return 2;
}

// Loads the settings, refusing a settings file (it names the programs the
// agent runs) or web configuration (it names who may call the control
// routes) another user could change; prints "config error: ..." on failure.
bool loadSettings(const std::string& path, Config* out) {
  auto [cfg, err] = LoadConfig(path);
  // The first failure is kept, since each check runs only while err is ok. The web configuration
  // path comes from the loaded settings, so its check has to follow the load.
  if (err.ok() && !path.empty()) err = checkFileSafety(path, "settings file");
  if (err.ok() && !cfg.WebConfigFile.empty()) err = checkFileSafety(cfg.WebConfigFile, "web config file");
  if (!err.ok()) {
    writeErr("config error: " + err.message() + "\n");
    return false;
  }
  *out = std::move(cfg);
  return true;
}

int cmdRun(const std::vector<std::string>& args) {
  FlagSet fs("run");
  std::string configPath, listen;
  bool noExporter = false, replayLogs = false;
  defineConfigFlag(fs, &configPath);
  fs.stringFlag("listen", &listen, "", "override listen address");
  fs.boolFlag("no-exporter", &noExporter, false, "do not start nginx-prometheus-exporter");
  fs.boolFlag("replay-logs", &replayLogs, false,
              "parse existing access/audit logs from beginning when no offset exists");
  // Zero also stops here: help gives 0 and a bad flag 2, and only -1 goes on to load the settings.
  if (int st = parseFlags(fs, args); st >= 0) return st;

  Config cfg;
  if (!loadSettings(configPath, &cfg)) return 1;
  // Overrides come after the file's normalisation and are not normalised again.
  if (!listen.empty()) cfg.ListenAddress = listen;
  // These two flags work one way: left out, they stay false and the file's own value stands.
  if (noExporter) cfg.ExporterEnabled = false;
  if (replayLogs) cfg.ReplayLogsOnStart = true;
  // Nothing is validated here; App::Run calls Validate first, so an overridden listen address is
  // covered by it too.
  return runAgent(cfg);
}

int cmdCheckConfig(const std::vector<std::string>& args) {
  FlagSet fs("check-config");
  std::string configPath;
  defineConfigFlag(fs, &configPath);
  if (int st = parseFlags(fs, args); st >= 0) return st;

  Config cfg;
  if (!loadSettings(configPath, &cfg)) return 1;
  if (Error err = cfg.Validate(); !err.ok()) {
    writeErr("config invalid: " + err.message() + "\n");
    return 1;
  }
  // The TLS files are read as a start would read them.
  if (auto [tls, err] = http::TLSSourceFor(cfg.Web); !err.ok()) {
    writeErr("config invalid: " + err.message() + "\n");
    return 1;
  }
  writeOut("config ok\n");
  return 0;
}

int cmdReplay(const std::vector<std::string>& args) {
  FlagSet fs("replay-logs");
  std::string configPath;
  // Reset is on by default, so the flag changes something only when it is set to false.
  bool reset = true;
  defineConfigFlag(fs, &configPath);
  fs.boolFlag("reset", &reset, true, "reset in-memory telemetry before replay");
  if (int st = parseFlags(fs, args); st >= 0) return st;

  Config cfg;
  if (!loadSettings(configPath, &cfg)) return 1;
  return runReplay(cfg, reset);
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeErr(kUsage);
    return 2;
  }
  const std::string& cmd = args[0];
  // Needs the empty check above: with no arguments, begin() + 1 would lie past the end.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "run") return cmdRun(rest);
  if (cmd == "check-config") return cmdCheckConfig(rest);
  if (cmd == "replay-logs") return cmdReplay(rest);
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    writeOut("palvex-quorvantil-agent " + std::string(kAgentVersion) + " (" + std::string(kAgentBuild) + ")\n");
    return 0;
  }
  writeErr(kUsage);
  return 2;
}

int runCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name; with argc 1 the list is empty, which prints the usage
  // and gives 2.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = runCommandLine(args);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qv
