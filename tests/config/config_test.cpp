/*
 * Checks how settings text becomes a Config: the built-in defaults come first, the keys that are
 * read replace them line by line, and normalize then repairs what is left. Validate and
 * EnsureRuntimeDirs are separate calls on the finished Config, so a file can load without error
 * and still be refused afterwards. Tests that need a file or directories work inside a TempDir of
 * their own, and the tables for the numeric limits hand their text straight to LoadConfigText.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "base/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using qv::testing::TempDir;

// Loads the text through a real file and marks the calling test as failed if LoadConfig reports an
// error. The directory is removed on return, so ConfigPath in the result names a file that no
// longer exists, and its last part before the file name is random.
Config load(const std::string& text) {
  TempDir dir;
  const std::string path = dir.write("quorvantil.yaml", text);
  auto [cfg, err] = LoadConfig(path);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(cfg.ConfigPath, path);
  return cfg;
}

// The expected values are spelled out here instead of being taken from the code under test, so a
// changed default has to be changed in this list as well.
TEST(Config, DefaultsAreTheBuiltInValues) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.ConfigPath, "");
  EXPECT_EQ(c.ListenAddress, "127.0.0.1:9443");
  EXPECT_EQ(c.PublicBasePath, "/quorvantil");
  EXPECT_EQ(c.NginxBinary, "/usr/sbin/nginx");
  EXPECT_EQ(c.NginxConfig, "/etc/nginx/nginx.conf");
  EXPECT_EQ(c.NginxStatusURL, "http://127.0.0.1:8081/nginx_status");
  EXPECT_EQ(c.NginxHealthURL, "http://127.0.0.1:8080/healthz");
  EXPECT_EQ(c.GeneratedDir, "/var/lib/quorvantil/generated");
  EXPECT_EQ(c.SitesDir, "/etc/quorvantil/sites.d");
  EXPECT_EQ(c.UpstreamsDir, "/etc/quorvantil/upstreams.d");
  EXPECT_EQ(c.PoliciesDir, "/etc/quorvantil/policies.d");
  EXPECT_EQ(c.TemplatesDir, "/etc/quorvantil/templates");
  // Both commands begin with the same program as NginxBinary; the later tests check that they
  // follow it when the binary is set.
  EXPECT_EQ(c.TestCommand, (Strings{"/usr/sbin/nginx", "-t"}));
  EXPECT_EQ(c.ReloadCommand, (Strings{"/usr/sbin/nginx", "-s", "reload"}));
  EXPECT_EQ(c.ExporterBinary, "/usr/bin/nginx-prometheus-exporter");
  EXPECT_EQ(c.ExporterArgsFile, "/usr/share/nginx-prometheus-exporter/palvex-default.args");
  EXPECT_TRUE(c.ExporterEnabled);
  EXPECT_EQ(c.AccessLogPath, "/var/log/nginx/quorvantil.access.jsonl");
  EXPECT_EQ(c.AccessLogSchema, "palvex.quorvantil.access.v2");
  EXPECT_EQ(c.ErrorLogPath, "/var/log/nginx/quorvantil.error.log");
  EXPECT_EQ(c.AuditLogPath, "/var/log/modsecurity/audit.log");
  EXPECT_EQ(c.StateDir, "/var/lib/quorvantil/state");
  EXPECT_EQ(c.SnapshotsDir, "/var/lib/quorvantil/snapshots");
  EXPECT_EQ(c.DatabasePath, "/var/lib/quorvantil/db/quorvantil.db");
  EXPECT_EQ(c.MaxEvents, 1000);
  EXPECT_EQ(c.PollIntervalSeconds, 5);
  EXPECT_FALSE(c.ReplayLogsOnStart);
  EXPECT_TRUE(c.HealthChecksEnabled);
  EXPECT_EQ(c.HealthCheckIntervalSeconds, 10);
  EXPECT_EQ(c.HealthCheckTimeoutSeconds, 2);
  EXPECT_TRUE(c.GeoIPEnabled);
  EXPECT_EQ(c.GeoIPDatabasePath, "/usr/share/GeoIP/GeoLite2-City.mmdb");
  EXPECT_EQ(c.GeoIPASNDatabasePath, "/usr/share/GeoIP/GeoLite2-ASN.mmdb");
  EXPECT_EQ(c.GeoIPLookupBinary, "/usr/bin/mmdblookup");
  EXPECT_EQ(c.GeoIPCacheSize, 4096);
  EXPECT_EQ(c.GeoIPReader, "program");
  // The answer follows GeoIPReader: true for "library", false for the default "program" and for an
  // unknown word such as "something".
  EXPECT_FALSE(c.GeoIPUsesLibrary());
}

TEST(Config, EmptyPathGivesDefaultsWithoutReadingAnything) {
  auto [cfg, err] = LoadConfig("");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(cfg.ConfigPath, "");
  // Comparing the encoded documents covers all encoded members in one step, without a list of them
  // here.
  EXPECT_EQ(json::encode(cfg), json::encode(DefaultConfig()));
}

TEST(Config, CommentOnlyFileYieldsDefaultsWithPath) {
  Config cfg = load("# nothing here\n   # still nothing\n");
  Config want = DefaultConfig();
  // The path is the one member that has to differ from the defaults, and it is random, so it is
  // copied over before the comparison.
  want.ConfigPath = cfg.ConfigPath;
  EXPECT_EQ(json::encode(cfg), json::encode(want));
}

// Each value in the text differs from the built-in one, so a key that is not connected to its
// member shows up as a leftover default. The keys for the WAF event size, the triage rows, the
// exclusion ids and the label bounds are covered by the tables further down.
TEST(Config, EveryKeyReachesItsMember) {
  Config c = load(
      "server:\n"
      "  listenAddress: 0.0.0.0:7000\n"
      "  publicBasePath: /edge\n"
      "nginx:\n"
      "  binary: /opt/nginx/sbin/nginx\n"
      "  config: /opt/nginx/nginx.conf\n"
      "  statusUrl: http://127.0.0.1:1/s\n"
      "  healthUrl: http://127.0.0.1:2/h\n"
      "  generatedDir: /g\n"
      "  sitesDir: /si\n"
      "  upstreamsDir: /u\n"
      "  policiesDir: /p\n"
      "  templatesDir: /t\n"
      "prometheus:\n"
      "  exporterBinary: /e/bin\n"
      "  exporterArgsFile: /e/args\n"
      "telemetry:\n"
      "  accessLogPath: /l/access\n"
      "  accessLogSchema: other.v1\n"
      "  errorLogPath: /l/error\n"
      "  stateDir: /st\n"
      "waf:\n"
      "  auditLogPath: /l/audit\n"
      "storage:\n"
      "  databasePath: /db/x.db\n"
      "  snapshotsDir: /snap\n"
      "agent:\n"
      "  maxEvents: 77\n"
      "  pollIntervalSeconds: 3\n"
      "  replayLogsOnStart: yes\n"
      "  healthChecksEnabled: false\n"
      "  healthCheckIntervalSeconds: 30\n"
      "  healthCheckTimeoutSeconds: 4\n"
      "geoip:\n"
      "  enabled: no\n"
      "  database: /geo/city.mmdb\n"
      "  asnDatabase: /geo/asn.mmdb\n"
      "  lookupBinary: /bin/lookup\n"
      "  cacheSize: 12\n"
      "  reader: library\n");
  EXPECT_EQ(c.ListenAddress, "0.0.0.0:7000");
  EXPECT_EQ(c.PublicBasePath, "/edge");
  EXPECT_EQ(c.NginxBinary, "/opt/nginx/sbin/nginx");
  // No key in the text names the two commands; they are derived from nginx.binary.
  EXPECT_EQ(c.TestCommand, (Strings{"/opt/nginx/sbin/nginx", "-t"}));
  EXPECT_EQ(c.ReloadCommand, (Strings{"/opt/nginx/sbin/nginx", "-s", "reload"}));
  EXPECT_EQ(c.NginxConfig, "/opt/nginx/nginx.conf");
  EXPECT_EQ(c.NginxStatusURL, "http://127.0.0.1:1/s");
  EXPECT_EQ(c.NginxHealthURL, "http://127.0.0.1:2/h");
  EXPECT_EQ(c.GeneratedDir, "/g");
  EXPECT_EQ(c.SitesDir, "/si");
  EXPECT_EQ(c.UpstreamsDir, "/u");
  EXPECT_EQ(c.PoliciesDir, "/p");
  EXPECT_EQ(c.TemplatesDir, "/t");
  EXPECT_EQ(c.ExporterBinary, "/e/bin");
  EXPECT_EQ(c.ExporterArgsFile, "/e/args");
  EXPECT_TRUE(c.ExporterEnabled);  // no key switches it
  EXPECT_EQ(c.AccessLogPath, "/l/access");
  EXPECT_EQ(c.AccessLogSchema, "other.v1");
  EXPECT_EQ(c.ErrorLogPath, "/l/error");
  EXPECT_EQ(c.StateDir, "/st");
  EXPECT_EQ(c.AuditLogPath, "/l/audit");
  EXPECT_EQ(c.DatabasePath, "/db/x.db");
  EXPECT_EQ(c.SnapshotsDir, "/snap");
  EXPECT_EQ(c.MaxEvents, 77);
  EXPECT_EQ(c.PollIntervalSeconds, 3);
  EXPECT_TRUE(c.ReplayLogsOnStart);
  EXPECT_FALSE(c.HealthChecksEnabled);
  EXPECT_EQ(c.HealthCheckIntervalSeconds, 30);
  EXPECT_EQ(c.HealthCheckTimeoutSeconds, 4);
  EXPECT_FALSE(c.GeoIPEnabled);
  EXPECT_EQ(c.GeoIPDatabasePath, "/geo/city.mmdb");
  EXPECT_EQ(c.GeoIPASNDatabasePath, "/geo/asn.mmdb");
  EXPECT_EQ(c.GeoIPLookupBinary, "/bin/lookup");
  EXPECT_EQ(c.GeoIPCacheSize, 12);
  EXPECT_EQ(c.GeoIPReader, "library");
  EXPECT_TRUE(c.GeoIPUsesLibrary());
}

// Base paths lose their trailing slashes and gain a leading one only if they have none: "api/"
// gives "/api" and "//x//" gives "//x", while "/" and "///" have nothing left and fall back to the
// default. For maxEvents, anything but a positive whole number that fits 64 bits is ignored,
// whether it is 0, -5, 10s, 1e3 or too large. Ignored means the earlier value stays: 5 followed by
// 0 keeps 5, not 1000.
TEST(Config, ValueConversionsTable) {
  struct Case {
    // Section and key names are matched by exact case, and a byte-order mark becomes part of the
    // first name, so that section is not recognised. A section may appear twice, and the later
    // value wins; the same holds between cityDatabase and database, which set one member. For
    // booleans 1, true and yes mean true, while other words such as TRUE or on mean false even
    // where the default is true.
    const char* text;
    // Runs on the loaded Config. The maxEventBytes cases differ from those of maxEvents: 0 is a
    // valid value, and bad text such as 64k or 1e3 is stored as -1 and not ignored, which lets
    // Validate refuse it later. An empty value still keeps the default 65536, and a good value
    // after a bad one replaces the -1.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"server:\n  publicBasePath: api/\n", [](const Config& c) { EXPECT_EQ(c.PublicBasePath, "/api"); }},
      {"server:\n  publicBasePath: /\n", [](const Config& c) { EXPECT_EQ(c.PublicBasePath, "/quorvantil"); }},
      {"server:\n  publicBasePath: ///\n", [](const Config& c) { EXPECT_EQ(c.PublicBasePath, "/quorvantil"); }},
      {"server:\n  publicBasePath: //x//\n", [](const Config& c) { EXPECT_EQ(c.PublicBasePath, "//x"); }},
      {"server:\n  publicBasePath: a/b\n", [](const Config& c) { EXPECT_EQ(c.PublicBasePath, "/a/b"); }},
      {"agent:\n  maxEvents: 0\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: abc\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: -5\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: 10s\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: 1e3\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: 99999999999999999999\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 1000); }},
      {"agent:\n  maxEvents: +20\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 20); }},
      {"agent:\n  maxEvents: 9223372036854775807\n",
       [](const Config& c) { EXPECT_EQ(c.MaxEvents, INT64_MAX); }},
      {"agent:\n  maxEvents: 5\n  maxEvents: 0\n", [](const Config& c) { EXPECT_EQ(c.MaxEvents, 5); }},
      {"geoip:\n  enabled: no\n", [](const Config& c) { EXPECT_FALSE(c.GeoIPEnabled); }},
      {"geoip:\n  enabled: false\n", [](const Config& c) { EXPECT_FALSE(c.GeoIPEnabled); }},
      {"geoip:\n  enabled: TRUE\n", [](const Config& c) { EXPECT_FALSE(c.GeoIPEnabled); }},
      {"geoip:\n  enabled: on\n", [](const Config& c) { EXPECT_FALSE(c.GeoIPEnabled); }},
      {"geoip:\n  enabled: 1\n", [](const Config& c) { EXPECT_TRUE(c.GeoIPEnabled); }},
      {"agent:\n  replayLogsOnStart: \"true\"\n", [](const Config& c) { EXPECT_TRUE(c.ReplayLogsOnStart); }},
      {"agent:\n  replayLogsOnStart: yes\n", [](const Config& c) { EXPECT_TRUE(c.ReplayLogsOnStart); }},
      {"geoip:\n  cacheSize: -1\n", [](const Config& c) { EXPECT_EQ(c.GeoIPCacheSize, 4096); }},
      {"geoip:\n  cityDatabase: /a\n  database: /b\n",
       [](const Config& c) { EXPECT_EQ(c.GeoIPDatabasePath, "/b"); }},
      {"geoip:\n  database: /b\n  cityDatabase: /a\n",
       [](const Config& c) { EXPECT_EQ(c.GeoIPDatabasePath, "/a"); }},
      {"geoip:\n  reader: something\n", [](const Config& c) {
         EXPECT_EQ(c.GeoIPReader, "something");
         EXPECT_FALSE(c.GeoIPUsesLibrary());
       }},
      {"Server:\n  listenAddress: x:1\nserver:\n  ListenAddress: y:2\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, "127.0.0.1:9443"); }},
      {"server:\n  listenAddress: a:1\nother:\n  x: 1\nserver:\n  listenAddress: b:2\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, "b:2"); }},
      {"\xef\xbb\xbfserver:\n  listenAddress: x:1\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, "127.0.0.1:9443"); }},
      {"server:\r\n  listenAddress: \"0.0.0.0:9443\" # any\r\n",
       [](const Config& c) { EXPECT_EQ(c.ListenAddress, "0.0.0.0:9443"); }},
      {"server:\n  listenAddress:\n", [](const Config& c) { EXPECT_EQ(c.ListenAddress, "127.0.0.1:9443"); }},
      {"nginx:\n  binary: /opt/nginx/sbin/nginx\n", [](const Config& c) {
         // The default commands are not empty, so filling in empty ones would not be enough:
         // setting the binary has to replace both, or nginx would be tested and reloaded with a
         // different program than the configured one.
         EXPECT_EQ(c.TestCommand, (Strings{"/opt/nginx/sbin/nginx", "-t"}));
         EXPECT_EQ(c.ReloadCommand, (Strings{"/opt/nginx/sbin/nginx", "-s", "reload"}));
       }},
      {"prometheus:\n  exporterEnabled: false\n", [](const Config& c) { EXPECT_TRUE(c.ExporterEnabled); }},
      {"waf:\n  auditLogPath: /a\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 65536); }},
      {"waf:\n  maxEventBytes: 0\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 0); }},
      {"waf:\n  maxEventBytes: 1\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 1); }},
      {"waf:\n  maxEventBytes: 65535\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 65535); }},
      {"waf:\n  maxEventBytes: 65537\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 65537); }},
      {"waf:\n  maxEventBytes: 9223372036854775807\n",
       [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, INT64_MAX); }},
      {"waf:\n  maxEventBytes: -1\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, -1); }},
      {"waf:\n  maxEventBytes: 64k\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, -1); }},
      {"waf:\n  maxEventBytes: 1e3\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, -1); }},
      {"waf:\n  maxEventBytes: 99999999999999999999\n",
       [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, -1); }},
      {"waf:\n  maxEventBytes:\n", [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 65536); }},
      {"waf:\n  maxEventBytes: -1\n  maxEventBytes: 10\n",
       [](const Config& c) { EXPECT_EQ(c.WAFMaxEventBytes, 10); }},
  };
  for (const auto& c : cases) {
    // Names the settings text in each failure message, including a failure raised inside load.
    SCOPED_TRACE(c.text);
    c.check(load(c.text));
  }
}

TEST(Config, MissingFileIsAnOpenError) {
  TempDir dir;
  const std::string path = dir.str("absent.yaml");
  auto [cfg, err] = LoadConfig(path);
  ASSERT_FALSE(err.ok());
  // The message has the form of operation, path and system reason, and the prefix "open" tells a
  // file that could not be opened from one that failed while being read.
  EXPECT_EQ(err.message(), "open " + path + ": no such file or directory");
  // The path is filled in even when nothing could be read.
  EXPECT_EQ(cfg.ConfigPath, path);
}

TEST(Config, ReadErrorKeepsEarlierValuesUnnormalised) {
  TempDir dir;
  // The long line is the fourth: three bytes of "x: " and 70000 more, 70003 in all and above the
  // limit of 65536. Lines are applied as they are read, so the three before it take effect and the
  // agent section after it does not.
  const std::string path = dir.write("big.yaml", "server:\n  publicBasePath: api/\n  listenAddress: a:1\nx: " +
                                                     std::string(70000, 'x') + "\nagent:\n  maxEvents: 5\n");
  auto [cfg, err] = LoadConfig(path);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "read " + path + ": line 4 too long (limit 65536 bytes with its newline)");
  EXPECT_EQ(cfg.ListenAddress, "a:1");
  // Normalising would have given "/api"; the raw text shows that the step is left out once reading
  // has failed.
  EXPECT_EQ(cfg.PublicBasePath, "api/");  // not normalised on error
  EXPECT_EQ(cfg.MaxEvents, 1000);         // nothing after the long line applied
}

TEST(Config, DirectoryAsSettingsFileIsAReadError) {
  TempDir dir;
  // On Linux a directory can be opened for reading and only the read fails, which is why the
  // message starts with "read" and not with "open".
  auto [cfg, err] = LoadConfig(dir.str());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "read " + dir.str() + ": is a directory");
}

// Calls normalize directly on members that were emptied or set to zero, without any settings text.
// The commands are rebuilt from the current NginxBinary, here /x/nginx, and not from the default
// one.
TEST(Config, NormalizeRepairsDerivedValues) {
  Config c;
  c.PublicBasePath = "";
  c.TestCommand.clear();
  c.ReloadCommand.clear();
  c.NginxBinary = "/x/nginx";
  c.GeoIPCacheSize = 0;
  c.GeoIPLookupBinary = "";
  c.normalize();
  EXPECT_EQ(c.PublicBasePath, "/quorvantil");
  EXPECT_EQ(c.TestCommand, (Strings{"/x/nginx", "-t"}));
  EXPECT_EQ(c.ReloadCommand, (Strings{"/x/nginx", "-s", "reload"}));
  EXPECT_EQ(c.GeoIPCacheSize, 4096);
  EXPECT_EQ(c.GeoIPLookupBinary, "/usr/bin/mmdblookup");

  // Non-empty commands and paths are left as they are.
  Config d;
  // This command does not begin with NginxBinary, so it would be lost if normalize rebuilt
  // commands that are already set.
  d.TestCommand = {"true"};
  // The path is kept as written: neither made absolute nor shortened to "x".
  d.AccessLogPath = "rel/../x";
  d.normalize();
  EXPECT_EQ(d.TestCommand, (Strings{"true"}));
  EXPECT_EQ(d.AccessLogPath, "rel/../x");
}

// Several cases spoil two members at once, and the message shows which is checked first: the
// listen address, then the directories, the access log, the audit log and last the WAF event size.
// All directories share one message. The templates directory, the status URL and the GeoIP
// database may be empty.
TEST(Config, ValidateReportsFirstMissingValueInOrder) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.TemplatesDir = ""; c.NginxStatusURL = ""; c.GeoIPDatabasePath = ""; }, ""},
      {[](Config& c) { c.ListenAddress = ""; c.GeneratedDir = ""; }, "listen address is empty"},
      {[](Config& c) { c.GeneratedDir = ""; c.AccessLogPath = ""; }, "required directory path is empty"},
      {[](Config& c) { c.StateDir = ""; }, "required directory path is empty"},
      {[](Config& c) { c.SnapshotsDir = ""; }, "required directory path is empty"},
      {[](Config& c) { c.SitesDir = ""; }, "required directory path is empty"},
      {[](Config& c) { c.UpstreamsDir = ""; }, "required directory path is empty"},
      {[](Config& c) { c.PoliciesDir = ""; c.AuditLogPath = ""; }, "required directory path is empty"},
      {[](Config& c) { c.AccessLogPath = ""; c.AuditLogPath = ""; }, "access log path is empty"},
      {[](Config& c) { c.AuditLogPath = ""; }, "audit log path is empty"},
      {[](Config& c) { c.WAFMaxEventBytes = 0; }, ""},
      {[](Config& c) { c.WAFMaxEventBytes = -1; }, "waf.maxEventBytes is not a whole number of bytes (0 or more)"},
      {[](Config& c) { c.WAFMaxEventBytes = -1; c.AuditLogPath = ""; }, "audit log path is empty"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh Config for each case keeps one edit from leaking into the next.
    Config c;
    cases[i].edit(c);
    Error err = c.Validate();
    EXPECT_EQ(err.message(), cases[i].want) << "case " << i;
    // Success has an empty message, so comparing the text alone would let through an error that
    // carries no text; this line ties the state to the expected message as well.
    EXPECT_EQ(!err.ok(), !cases[i].want.empty()) << "case " << i;
  }
}

TEST(Config, LabelBoundsReadAndValidatedTable) {
  // Each key alone; a negative bound is kept and refused by Validate, text
  // that is not a whole number leaves the default.
  struct Case {
    std::string text;
    // Values after loading, with 5000 and 1000 as the defaults. A refused value is stored as -1
    // whatever was written: -3 and 12ab both arrive as -1. Zero is accepted and is not replaced by
    // the default.
    int64_t labels, series;
    // What Validate reports, empty for success. With both bounds refused, only the one for labels
    // is named, because it is checked first.
    std::string error;
  } cases[] = {
      {"", 5000, 1000, ""},
      {"telemetry:\n  maxLabelValues: 0\n", 0, 1000, ""},
      {"telemetry:\n  maxLabelValues: 1\n", 1, 1000, ""},
      {"telemetry:\n  maxLabelValues: -1\n", -1, 1000, "telemetry.maxLabelValues is not a whole number (0 or more)"},
      {"telemetry:\n  maxLabelValues: 12ab\n", -1, 1000, "telemetry.maxLabelValues is not a whole number (0 or more)"},
      {"telemetry:\n  maxSeriesValues: 0\n", 5000, 0, ""},
      {"telemetry:\n  maxSeriesValues: 1\n", 5000, 1, ""},
      {"telemetry:\n  maxSeriesValues: -1\n", 5000, -1, "telemetry.maxSeriesValues is not a whole number (0 or more)"},
      {"telemetry:\n  maxSeriesValues: 9223372036854775807\n", 5000, INT64_MAX, ""},
      {"telemetry:\n  maxLabelValues: -3\n  maxSeriesValues: -4\n", -1, -1,
       "telemetry.maxLabelValues is not a whole number (0 or more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The name t.yaml only labels the text; the test creates no such file. Loading has to succeed
    // in each case, also where Validate then fails.
    auto [cfg, err] = LoadConfigText(c.text, "t.yaml");
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.MaxLabelValues, c.labels);
    EXPECT_EQ(cfg.MaxSeriesValues, c.series);
    EXPECT_EQ(cfg.Validate().message(), c.error);
  }
}

TEST(Config, WAFTriageKeysReadAndValidatedTable) {
  // The triage rows and the exclusion id range: a value that is not a
  // positive whole number keeps the default; a range whose first id is above
  // its last is refused by Validate (an equal pair is a range of one).
  struct Case {
    std::string text;
    // Here 0 and -5 rows keep the default 1000, unlike the label bounds, where 0 counts and a
    // negative number becomes -1. The two ids are stored as read, even when they are in the wrong
    // order.
    int64_t rows, first, last;
    std::string error;
  } cases[] = {
      {"", 1000, 99000, 99999, ""},
      {"waf:\n  triageRows: 1\n", 1, 99000, 99999, ""},
      {"waf:\n  triageRows: 0\n", 1000, 99000, 99999, ""},
      {"waf:\n  triageRows: -5\n", 1000, 99000, 99999, ""},
      {"waf:\n  exclusionFirstID: 5000\n  exclusionLastID: 5000\n", 1000, 5000, 5000, ""},
      {"waf:\n  exclusionFirstID: 5001\n  exclusionLastID: 5000\n", 1000, 5001, 5000,
       "waf.exclusionFirstID is above waf.exclusionLastID"},
      {"waf:\n  exclusionFirstID: 100000\n", 1000, 100000, 99999, "waf.exclusionFirstID is above waf.exclusionLastID"},
      {"waf:\n  exclusionLastID: x\n", 1000, 99000, 99999, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [cfg, err] = LoadConfigText(c.text, "t.yaml");
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.WAFTriageRows, c.rows);
    EXPECT_EQ(cfg.WAFExclusionFirstID, c.first);
    EXPECT_EQ(cfg.WAFExclusionLastID, c.last);
    // The ids can only be compared once both are known, since one may come from the text and the
    // other from the defaults: a first id of 100000 alone is already above the default last id
    // 99999.
    EXPECT_EQ(cfg.Validate().message(), c.error);
  }
}

// The last element and the slashes before it are removed, so "logs//access.log" gives "logs", but
// the root keeps its slash. A bare file name and an empty path give ".", which EnsureRuntimeDirs
// skips.
TEST(Config, PathDir) {
  EXPECT_EQ(pathDir("/var/lib/quorvantil/db/quorvantil.db"), "/var/lib/quorvantil/db");
  EXPECT_EQ(pathDir("access.log"), ".");
  EXPECT_EQ(pathDir("/access.log"), "/");
  EXPECT_EQ(pathDir("logs//access.log"), "logs");
  EXPECT_EQ(pathDir(".demo/logs/a.jsonl"), ".demo/logs");
  EXPECT_EQ(pathDir(""), ".");
}

// True for an existing directory, also when reached through a symbolic link, because stat follows
// links. A missing path gives false.
bool isDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Config, EnsureRuntimeDirsCreatesEveryDirectory) {
  TempDir dir;
  const std::string r = dir.path();
  Config c;
  // None of the parents exist yet, so the whole chain gen, gen/a and gen/a/b has to be made.
  c.GeneratedDir = r + "/gen/a/b";
  c.SitesDir = r + "/sites";
  c.UpstreamsDir = r + "/ups";
  c.PoliciesDir = r + "/pol";
  c.TemplatesDir = r + "/tpl";
  // The trailing slash must not lead to an error or to a different directory.
  c.StateDir = r + "/state/";
  c.SnapshotsDir = r + "/snap";
  c.DatabasePath = r + "/db/q.db";
  c.AccessLogPath = r + "/log/nginx/access.jsonl";
  c.AuditLogPath = r + "/log/modsec/audit.log";
  ASSERT_FALSE(fs::exists(r + "/gen"));
  Error err = c.EnsureRuntimeDirs();
  ASSERT_TRUE(err.ok()) << err.message();
  for (const char* sub : {"/gen/a/b", "/sites", "/ups", "/pol", "/tpl", "/state", "/snap", "/db", "/log/nginx",
                          "/log/modsec"}) {
    EXPECT_TRUE(isDir(r + sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(r + "/db/q.db"));  // only the directory of the database
  EXPECT_FALSE(fs::exists(r + "/log/nginx/access.jsonl"));
  struct stat st {};
  ASSERT_EQ(stat((r + "/sites").c_str(), &st), 0);
  // Masks away the bits of 0755 and expects nothing to remain. The umask can remove further bits,
  // so an exact comparison would depend on the environment: 0700 passes, while 0775 leaves 0020
  // and fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  // Running again over existing directories is no error.
  EXPECT_TRUE(c.EnsureRuntimeDirs().ok());
}

TEST(Config, EnsureRuntimeDirsSkipsEmptyAndDotAndStopsAtFirstFailure) {
  TempDir dir;
  const std::string r = dir.path();
  const std::string blocker = dir.write("file", "x");
  Config c;
  c.GeneratedDir = r + "/gen";
  c.SitesDir = "";
  c.UpstreamsDir = ".";
  // The directories are made in the order of these assignments up to here: gen is created, the
  // empty and the "." entries are skipped, and this one fails, so tpl is not reached.
  c.PoliciesDir = blocker + "/sub";  // parent is a regular file
  c.TemplatesDir = r + "/tpl";
  c.StateDir = r + "/state";
  c.SnapshotsDir = r + "/snap";
  c.DatabasePath = "q.db";  // directory part "." is skipped
  c.AccessLogPath = r + "/log/a";
  c.AuditLogPath = r + "/log/b";
  Error err = c.EnsureRuntimeDirs();
  ASSERT_FALSE(err.ok());
  // The error names the part of the path that is in the way, the regular file, and not the full
  // path ending in /sub.
  EXPECT_EQ(err.message(), "mkdir " + blocker + ": not a directory");
  EXPECT_TRUE(isDir(r + "/gen"));   // made before the failure, kept
  EXPECT_FALSE(fs::exists(r + "/tpl"));  // after the failure, not attempted

  // A path that exists as a file is named in the error.
  Config d;
  // All seven members point at one directory that can be made, so the failure below can only come
  // from the directories derived from the three file paths.
  for (std::string* p : {&d.GeneratedDir, &d.SitesDir, &d.UpstreamsDir, &d.PoliciesDir, &d.TemplatesDir, &d.StateDir,
                         &d.SnapshotsDir}) {
    *p = r + "/ok";
  }
  // The directory of this path is the blocker itself, so here the last part of the path is a file,
  // and not a parent as in the first half.
  d.DatabasePath = blocker + "/x.db";
  d.AccessLogPath = r + "/a.log";
  d.AuditLogPath = r + "/b.log";
  err = d.EnsureRuntimeDirs();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "mkdir " + blocker + ": not a directory");
}

TEST(Config, EnsureRuntimeDirsPassesOnSystemMessages) {
  TempDir dir;
  // An empty argument returns the directory without a slash, so the letters extend its own name:
  // "qv-" and six random characters plus 300 make 309, above the 255 bytes that common Linux file
  // systems allow for one name.
  const std::string tooLong = dir.str("") + std::string(300, 'n');
  Config c;
  c.GeneratedDir = tooLong + "/gen";
  Error err = c.EnsureRuntimeDirs();
  ASSERT_FALSE(err.ok());
  // Parents are made first, so the error names the long part and not the gen below it.
  EXPECT_EQ(err.message(), "mkdir " + tooLong + ": file name too long");
}

// Pins the member names and their order at the start, in the middle and at the end of the
// document, so renaming or moving one of these members fails here.
TEST(Config, JSONUsesMemberNames) {
  Config c;
  c.ConfigPath = "/etc/q.yaml";
  // An empty list is encoded as null and not as [], which the check on TestCommand below relies
  // on.
  c.TestCommand.clear();
  const std::string doc = json::encodeCompact(c);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(doc.rfind("{\"ConfigPath\":\"/etc/q.yaml\",\"ListenAddress\":\"127.0.0.1:9443\",", 0), 0u) << doc;
  EXPECT_NE(doc.find("\"TestCommand\":null,\"ReloadCommand\":[\"/usr/sbin/nginx\",\"-s\",\"reload\"]"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"ExporterEnabled\":true"), std::string::npos);
  EXPECT_NE(doc.find("\"ReplayLogsOnStart\":false"), std::string::npos);
  EXPECT_NE(doc.find("\"MaxEvents\":1000"), std::string::npos);
  const std::string tail = "\"GeoIPCacheSize\":4096,\"GeoIPReader\":\"program\"}";
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
}

TEST(Config, LoadConfigTextMatchesFileLoading) {
  const std::string text = "server:\n  publicBasePath: x/\nagent:\n  maxEvents: 3\n";
  TempDir dir;
  const std::string path = dir.write("a.yaml", text);
  auto fromFile = LoadConfig(path);
  // The path is passed along because ConfigPath is part of the encoded document; another name
  // would make the two results differ.
  auto fromText = LoadConfigText(text, path);
  EXPECT_TRUE(fromFile.error.ok());
  EXPECT_TRUE(fromText.error.ok());
  EXPECT_EQ(json::encode(fromFile.value), json::encode(fromText.value));
  // "x/" has become "/x", so text loaded without a file is normalised too.
  EXPECT_EQ(fromText.value.PublicBasePath, "/x");
}

}  // namespace
}  // namespace qv
