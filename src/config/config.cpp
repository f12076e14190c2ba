/*
 * Loads the agent's settings into a Config, checks them and creates the directories they name. A
 * load starts from the defaults, hands each key and value from the settings reader to
 * applyYAMLValue, then normalizes the result and reads the web configuration if one is named. One
 * table, kBindings, ties each key to its Config member, so adding a setting of an existing kind
 * takes one row. Validate and EnsureRuntimeDirs are separate steps that no load function here
 * runs; the caller decides when to use them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "config/sys_error.h"
#include "config/yaml_reader.h"

namespace qv {

namespace {

// Decides how applyYAMLValue converts a value and what a misfit does: PositiveInt keeps the number
// already there, Count stores -1, and Switch turns the flag off.
enum class Kind { Text, PositiveInt, Count, Switch, NginxBinary };

// One row of the settings table. The member pointer that matches `kind` must be set, since
// applyYAMLValue dereferences it without a null check; the helpers below pair the two correctly.
struct KeyBinding {
  std::string_view key;
  Kind kind;
  std::string Config::*text = nullptr;
  int64_t Config::*number = nullptr;
  bool Config::*flag = nullptr;
};

constexpr KeyBinding text(std::string_view key, std::string Config::*m) {
  return {key, Kind::Text, m, nullptr, nullptr};
}
constexpr KeyBinding positive(std::string_view key, int64_t Config::*m) {
  return {key, Kind::PositiveInt, nullptr, m, nullptr};
}
// A count: 0 or more; anything else is kept as -1 for Validate to report.
constexpr KeyBinding count(std::string_view key, int64_t Config::*m) { return {key, Kind::Count, nullptr, m, nullptr}; }
constexpr KeyBinding toggle(std::string_view key, bool Config::*m) {
  return {key, Kind::Switch, nullptr, nullptr, m};
}

// Settings keys, matched exactly (letter case included).
const KeyBinding kBindings[] = {
    text("server.listenAddress", &Config::ListenAddress),
    text("server.publicBasePath", &Config::PublicBasePath),
    text("server.webConfigFile", &Config::WebConfigFile),
    {"nginx.binary", Kind::NginxBinary, &Config::NginxBinary, nullptr, nullptr},
    text("nginx.config", &Config::NginxConfig),
    text("nginx.statusUrl", &Config::NginxStatusURL),
    text("nginx.healthUrl", &Config::NginxHealthURL),
    text("nginx.generatedDir", &Config::GeneratedDir),
    text("nginx.sitesDir", &Config::SitesDir),
    text("nginx.upstreamsDir", &Config::UpstreamsDir),
    text("nginx.policiesDir", &Config::PoliciesDir),
    text("nginx.templatesDir", &Config::TemplatesDir),
    text("prometheus.exporterBinary", &Config::ExporterBinary),
    text("prometheus.exporterArgsFile", &Config::ExporterArgsFile),
    text("telemetry.accessLogPath", &Config::AccessLogPath),
    text("telemetry.accessLogSchema", &Config::AccessLogSchema),
    text("telemetry.errorLogPath", &Config::ErrorLogPath),
    text("telemetry.stateDir", &Config::StateDir),
    count("telemetry.maxLabelValues", &Config::MaxLabelValues),
    count("telemetry.maxSeriesValues", &Config::MaxSeriesValues),
    text("waf.auditLogPath", &Config::AuditLogPath),
    count("waf.maxEventBytes", &Config::WAFMaxEventBytes),
    positive("waf.triageRows", &Config::WAFTriageRows),
    positive("waf.exclusionFirstID", &Config::WAFExclusionFirstID),
    positive("waf.exclusionLastID", &Config::WAFExclusionLastID),
    text("storage.databasePath", &Config::DatabasePath),
    text("storage.snapshotsDir", &Config::SnapshotsDir),
    positive("agent.maxEvents", &Config::MaxEvents),
    positive("agent.pollIntervalSeconds", &Config::PollIntervalSeconds),
    toggle("agent.replayLogsOnStart", &Config::ReplayLogsOnStart),
    toggle("agent.healthChecksEnabled", &Config::HealthChecksEnabled),
    positive("agent.healthCheckIntervalSeconds", &Config::HealthCheckIntervalSeconds),
    positive("agent.healthCheckTimeoutSeconds", &Config::HealthCheckTimeoutSeconds),
    toggle("geoip.enabled", &Config::GeoIPEnabled),
    text("geoip.database", &Config::GeoIPDatabasePath),
    text("geoip.cityDatabase", &Config::GeoIPDatabasePath),
    text("geoip.asnDatabase", &Config::GeoIPASNDatabasePath),
    text("geoip.lookupBinary", &Config::GeoIPLookupBinary),
    positive("geoip.cacheSize", &Config::GeoIPCacheSize),
    text("geoip.reader", &Config::GeoIPReader),
};

std::vector<std::string> testCommandFor(const std::string& binary) { return {binary, "-t"}; }
std::vector<std::string> reloadCommandFor(const std::string& binary) { return {binary, "-s", "reload"}; }

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Stores one setting in the member bound to its key. An unknown key changes nothing and is not
// reported; isSettingKey lets a caller find out beforehand. Calls overwrite each other, so the
// last one wins, also between geoip.database and geoip.cityDatabase, which share a member.
void Config::applyYAMLValue(std::string_view key, std::string_view value) {
  for (const KeyBinding& b : kBindings) {
    if (b.key != key) continue;
    switch (b.kind) {
      case Kind::Text:
        this->*b.text = std::string(value);
        break;
      case Kind::NginxBinary:
        NginxBinary = std::string(value);
        // Both commands embed the binary's path, so they are rebuilt with it; otherwise a load
        // would go on using the commands set by startRecord.
        TestCommand = testCommandFor(NginxBinary);
        ReloadCommand = reloadCommandFor(NginxBinary);
        break;
      case Kind::PositiveInt:
        // Text that is no number, zero and negative numbers are skipped without an error, so the
        // default or an earlier value survives.
        if (auto n = parseInt64(value); n && *n > 0) this->*b.number = *n;
        break;
      case Kind::Count: {
        auto n = parseInt64(value);
        this->*b.number = n && *n >= 0 ? *n : -1;
        break;
      }
      case Kind::Switch:
        // The comparison is exact: "True" and "on" switch the flag off just as "false" does.
        this->*b.flag = value == "true" || value == "yes" || value == "1";
        break;
    }
    return;
  }
}

// Brings the settings into the form the rest of the program can rely on: a base path with a
// leading slash and no trailing one, and no empty command. "app/" becomes "/app". Running it again
// changes nothing.
void Config::normalize() {
  if (PublicBasePath.empty()) PublicBasePath = "/quorvantil";
  // front() needs a non-empty string, which the line above ensures.
  if (PublicBasePath.front() != '/') PublicBasePath.insert(PublicBasePath.begin(), '/');
  while (!PublicBasePath.empty() && PublicBasePath.back() == '/') PublicBasePath.pop_back();
  // A path made only of slashes has been stripped to nothing by now and gets the default as well.
  if (PublicBasePath.empty()) PublicBasePath = "/quorvantil";
  // Only empty commands are filled in, so commands set earlier are kept.
  if (TestCommand.empty()) TestCommand = testCommandFor(NginxBinary);
  if (ReloadCommand.empty()) ReloadCommand = reloadCommandFor(NginxBinary);
  if (GeoIPCacheSize <= 0) GeoIPCacheSize = 4096;
  if (GeoIPLookupBinary.empty()) GeoIPLookupBinary = "/usr/bin/mmdblookup";
}

// Returns the first problem found, not a list. The -1 that applyYAMLValue stores for a bad count
// is caught here by the checks for negative numbers. TemplatesDir may stay empty, as
// EnsureRuntimeDirs skips empty paths.
Error Config::Validate() const {
  if (ListenAddress.empty()) return Error::make("listen address is empty");
  for (const std::string* dir : {&GeneratedDir, &StateDir, &SnapshotsDir, &SitesDir, &UpstreamsDir, &PoliciesDir}) {
    if (dir->empty()) return Error::make("required directory path is empty");
  }
  if (AccessLogPath.empty()) return Error::make("access log path is empty");
  if (AuditLogPath.empty()) return Error::make("audit log path is empty");
  if (WAFMaxEventBytes < 0) return Error::make("waf.maxEventBytes is not a whole number of bytes (0 or more)");
  if (MaxLabelValues < 0) return Error::make("telemetry.maxLabelValues is not a whole number (0 or more)");
  // Equal bounds pass, leaving a range of a single ID.
  if (WAFExclusionFirstID > WAFExclusionLastID) {
    return Error::make("waf.exclusionFirstID is above waf.exclusionLastID");
  }
  if (MaxSeriesValues < 0) return Error::make("telemetry.maxSeriesValues is not a whole number (0 or more)");
  return {};
}

// Creates the configured directories and the parents of the database and log files, but not those
// files. It stops at the first failure, and directories made before that remain.
Error Config::EnsureRuntimeDirs() const {
  const std::string ordered[] = {GeneratedDir, SitesDir, UpstreamsDir, PoliciesDir, TemplatesDir,
                                 StateDir, SnapshotsDir, pathDir(DatabasePath), pathDir(AccessLogPath),
                                 pathDir(AuditLogPath)};
  for (const std::string& dir : ordered) {
    // pathDir gives "." for a bare file name and for an empty path, so neither leads to a
    // directory being created.
    if (dir.empty() || dir == ".") continue;
    if (Error err = makeDirAll(dir); !err.ok()) return err;
  }
  return {};
}

Config DefaultConfig() { return Config{}; }

// Searches the same table as applyYAMLValue, so the two agree on which keys exist.
bool isSettingKey(std::string_view key) {
  for (const KeyBinding& b : kBindings) {
    if (b.key == key) return true;
  }
  return false;
}

// The directory part of a path, worked out from the text alone: "logs/a.log" gives "logs", "a.log"
// gives "." and "/a.log" gives "/". Repeated slashes before the last name are dropped, so
// "logs//a.log" also gives "logs".
std::string pathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// Creates a directory and its missing parents, calling itself on the parent until it meets a path
// that exists. For "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c". A symbolic
// link to a directory counts as one, because stat follows links.
Error makeDirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make("mkdir " + path + ": " + systemMessage(ENOTDIR));
  }
  // Parents first, from the innermost existing one outwards.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from before the trailing slashes finds the slash in front of the last name: in
  // "/a/b//" that is the one at index 2, which makes "/a" the parent.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') --parentEnd;
    if (Error err = makeDirAll(path.substr(0, parentEnd)); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Saved first, because the stat in isDir may overwrite errno. The directory may exist by now
    // if another process created it after the check above, and that counts as success.
    const int e = errno;
    if (isDir(path)) return {};
    return Error::make("mkdir " + path + ": " + systemMessage(e));
  }
  return {};
}

namespace {

// The start of every load: defaults, both commands, the path.
Config startRecord(std::string_view path) {
  Config cfg = DefaultConfig();
  // With both commands set here, normalize leaves them alone during a load; only an nginx.binary
  // setting replaces them.
  cfg.TestCommand = testCommandFor("/usr/sbin/nginx");
  cfg.ReloadCommand = reloadCommandFor("/usr/sbin/nginx");
  cfg.ConfigPath = std::string(path);
  return cfg;
}

// Reads the web configuration the settings name, if any.
Error loadWeb(Config& cfg) {
  if (cfg.WebConfigFile.empty()) return {};
  auto [web, err] = LoadWebConfig(cfg.WebConfigFile);
  if (!err.ok()) return err;
  cfg.Web = std::move(web);
  return {};
}

}  // namespace

// Loads the settings file at `path`. An empty path returns the starting record as it is, without
// normalize or a web configuration. On an error the value is still filled in, with the defaults
// and whatever was applied before the failure, so callers must check the error before using it.
Result<Config> LoadConfig(std::string_view path) {
  Result<Config> out{startRecord(path), {}};
  if (path.empty()) return out;
  const std::string p(path);
  int fd;
  // A signal can interrupt open before it completes; that is no failure of the file, so the call
  // is repeated.
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = Error::make("open " + p + ": " + systemMessage(errno));
    return out;
  }
  // A reference into the result, so the callback below writes straight into what is returned.
  Config& cfg = out.value;
  Error err = readSettingsFile(fd, p, [&cfg](const std::string& key, const std::string& value) {
    cfg.applyYAMLValue(key, value);
  });
  ::close(fd);
  if (!err.ok()) {
    out.error = err;
    return out;
  }
  cfg.normalize();
  out.error = loadWeb(cfg);
  return out;
}

// The same load from text in memory. `name` takes the place of the path in ConfigPath and is
// handed to the reader. Unlike in LoadConfig, leaving it empty does not skip the reading, and a
// web configuration named in the text is loaded too.
Result<Config> LoadConfigText(std::string_view text, std::string_view name) {
  Result<Config> out{startRecord(name), {}};
  Config& cfg = out.value;
  Error err = readSettingsText(text, name, [&cfg](const std::string& key, const std::string& value) {
    cfg.applyYAMLValue(key, value);
  });
  if (!err.ok()) {
    out.error = err;
    return out;
  }
  cfg.normalize();
  out.error = loadWeb(cfg);
  return out;
}

}  // namespace qv
