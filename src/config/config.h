// The agent's settings record: built-in defaults, the settings file on top,
// normalisation of derived values, validation and the runtime directories.
// The record is built once per process and then only copied by value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/web_config.h"

namespace qv {

// Default location of the settings file.
inline constexpr std::string_view kDefaultConfigPath = "/etc/quorvantil/quorvantil.yaml";

// The settings. A value-initialised record carries every built-in default
// (ConfigPath empty), the same as DefaultConfig().
struct Config {
  std::string ConfigPath;
  std::string ListenAddress = "127.0.0.1:9443";
  std::string PublicBasePath = "/quorvantil";
  // TLS, extra headers and basic authentication of the HTTP server; "" keeps plain HTTP.
  std::string WebConfigFile;
  std::string NginxBinary = "/usr/sbin/nginx";
  std::string NginxConfig = "/etc/nginx/nginx.conf";
  std::string NginxStatusURL = "http://127.0.0.1:8081/nginx_status";
  std::string NginxHealthURL = "http://127.0.0.1:8080/healthz";
  std::string GeneratedDir = "/var/lib/quorvantil/generated";
  std::string SitesDir = "/etc/quorvantil/sites.d";
  std::string UpstreamsDir = "/etc/quorvantil/upstreams.d";
  std::string PoliciesDir = "/etc/quorvantil/policies.d";
  std::string TemplatesDir = "/etc/quorvantil/templates";
  std::vector<std::string> TestCommand = {"/usr/sbin/nginx", "-t"};
  std::vector<std::string> ReloadCommand = {"/usr/sbin/nginx", "-s", "reload"};
  std::string ExporterBinary = "/usr/bin/nginx-prometheus-exporter";
  std::string ExporterArgsFile = "/usr/share/nginx-prometheus-exporter/palvex-default.args";
  bool ExporterEnabled = true;
  std::string AccessLogPath = "/var/log/nginx/quorvantil.access.jsonl";
  std::string AccessLogSchema = "palvex.quorvantil.access.v2";
  std::string ErrorLogPath = "/var/log/nginx/quorvantil.error.log";
  std::string AuditLogPath = "/var/log/modsecurity/audit.log";
  // Bytes each recent WAF event may keep of its texts, messages and raw line;
  // negative after an invalid settings value (a Validate error).
  int64_t WAFMaxEventBytes = 65536;
  // Rows of the WAF triage table (rule, site, location and target with their
  // counts); the rarest row gives way to a new one once it is full.
  int64_t WAFTriageRows = 1000;
  // The rule ids the agent gives the WAF exclusions it writes, first to last.
  int64_t WAFExclusionFirstID = 99000;
  int64_t WAFExclusionLastID = 99999;
  std::string StateDir = "/var/lib/quorvantil/state";
  std::string SnapshotsDir = "/var/lib/quorvantil/snapshots";
  std::string DatabasePath = "/var/lib/quorvantil/db/quorvantil.db";
  int64_t MaxEvents = 1000;
  // Distinct labels each breakdown map keeps, and distinct first labels each
  // series family keeps; further labels count under "__other__". 0: no bound.
  int64_t MaxLabelValues = 5000;
  int64_t MaxSeriesValues = 1000;
  int64_t PollIntervalSeconds = 5;
  bool ReplayLogsOnStart = false;
  bool HealthChecksEnabled = true;
  int64_t HealthCheckIntervalSeconds = 10;
  int64_t HealthCheckTimeoutSeconds = 2;
  bool GeoIPEnabled = true;
  std::string GeoIPDatabasePath = "/usr/share/GeoIP/GeoLite2-City.mmdb";
  std::string GeoIPASNDatabasePath = "/usr/share/GeoIP/GeoLite2-ASN.mmdb";
  std::string GeoIPLookupBinary = "/usr/bin/mmdblookup";
  int64_t GeoIPCacheSize = 4096;
  // How GeoIP lookups are made: "program" (run GeoIPLookupBinary) or "library"
  // (read the databases in-process). Any other text means "program".
  std::string GeoIPReader = "program";
  // The web configuration read from WebConfigFile by LoadConfig (never shown in documents).
  WebConfig Web;

  // Maps one dotted settings key and its value onto the record; unknown keys
  // and malformed numbers are ignored, except for byte budgets (see Validate).
  void applyYAMLValue(std::string_view key, std::string_view value);

  // Repairs derived values: base path form, empty commands, cache size, lookup binary.
  void normalize();

  // The first missing required value or invalid count, or no error.
  Error Validate() const;

  // Creates the directories the agent writes into (mode 0755, parents too).
  Error EnsureRuntimeDirs() const;

  // True when GeoIPReader asks for in-process database reads.
  bool GeoIPUsesLibrary() const { return GeoIPReader == "library"; }
};

// The record with every built-in default and an empty ConfigPath.
Config DefaultConfig();

// Defaults, then the settings file at `path` key by key, then normalize(),
// then the web configuration file it names (LoadWebConfig). An empty path
// gives the defaults without error. On an open or read error the record filled
// so far (not normalised) comes back with the error; on a web configuration
// error, the normalised record without its web configuration.
Result<Config> LoadConfig(std::string_view path);

// Like LoadConfig, for settings text already in memory; `name` becomes ConfigPath.
Result<Config> LoadConfigText(std::string_view text, std::string_view name);

// True for a settings key that applyYAMLValue maps onto a member.
bool isSettingKey(std::string_view key);

// Directory part of a path: the path without its last element, "." when it has no "/".
std::string pathDir(std::string_view path);

// Creates `path` and its missing parents with mode 0755; an existing directory is fine.
// Errors read "mkdir <path>: <system message>".
Error makeDirAll(const std::string& path);

// JSON form for the diagnostics document: member names as keys.
constexpr auto jsonMembers(const Config*) {
  using json::member;
  return std::tuple{
      member("ConfigPath", &Config::ConfigPath),
      member("ListenAddress", &Config::ListenAddress),
      member("PublicBasePath", &Config::PublicBasePath),
      member("WebConfigFile", &Config::WebConfigFile, json::Empty::Omit),
      member("NginxBinary", &Config::NginxBinary),
      member("NginxConfig", &Config::NginxConfig),
      member("NginxStatusURL", &Config::NginxStatusURL),
      member("NginxHealthURL", &Config::NginxHealthURL),
      member("GeneratedDir", &Config::GeneratedDir),
      member("SitesDir", &Config::SitesDir),
      member("UpstreamsDir", &Config::UpstreamsDir),
      member("PoliciesDir", &Config::PoliciesDir),
      member("TemplatesDir", &Config::TemplatesDir),
      member("TestCommand", &Config::TestCommand, json::Empty::Null),
      member("ReloadCommand", &Config::ReloadCommand, json::Empty::Null),
      member("ExporterBinary", &Config::ExporterBinary),
      member("ExporterArgsFile", &Config::ExporterArgsFile),
      member("ExporterEnabled", &Config::ExporterEnabled),
      member("AccessLogPath", &Config::AccessLogPath),
      member("AccessLogSchema", &Config::AccessLogSchema),
      member("ErrorLogPath", &Config::ErrorLogPath),
      member("AuditLogPath", &Config::AuditLogPath),
      member("WAFMaxEventBytes", &Config::WAFMaxEventBytes),
      member("WAFTriageRows", &Config::WAFTriageRows),
      member("WAFExclusionFirstID", &Config::WAFExclusionFirstID),
      member("WAFExclusionLastID", &Config::WAFExclusionLastID),
      member("StateDir", &Config::StateDir),
      member("SnapshotsDir", &Config::SnapshotsDir),
      member("DatabasePath", &Config::DatabasePath),
      member("MaxEvents", &Config::MaxEvents),
      member("MaxLabelValues", &Config::MaxLabelValues),
      member("MaxSeriesValues", &Config::MaxSeriesValues),
      member("PollIntervalSeconds", &Config::PollIntervalSeconds),
      member("ReplayLogsOnStart", &Config::ReplayLogsOnStart),
      member("HealthChecksEnabled", &Config::HealthChecksEnabled),
      member("HealthCheckIntervalSeconds", &Config::HealthCheckIntervalSeconds),
      member("HealthCheckTimeoutSeconds", &Config::HealthCheckTimeoutSeconds),
      member("GeoIPEnabled", &Config::GeoIPEnabled),
      member("GeoIPDatabasePath", &Config::GeoIPDatabasePath),
      member("GeoIPASNDatabasePath", &Config::GeoIPASNDatabasePath),
      member("GeoIPLookupBinary", &Config::GeoIPLookupBinary),
      member("GeoIPCacheSize", &Config::GeoIPCacheSize),
      member("GeoIPReader", &Config::GeoIPReader),
  };
}

}  // namespace qv
