// The settings files shipped with the checkout: the production example and
// the local demo settings.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml_reader.h"

namespace qv {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string here, so a wrong path shows up later as missing keys or missing text, not as an open
// error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys are gathered in a vector as the reader reports them, so a repeated key stays visible to the
// caller. A read error is recorded as a test failure, and the keys seen so far are still returned.
std::vector<std::string> keysOf(const std::string& path) {
  std::vector<std::string> keys;
  Error err = readSettingsText(slurp(path), path, [&](const std::string& k, const std::string&) { keys.push_back(k); });
  EXPECT_TRUE(err.ok()) << err.message();
  return keys;
}

const std::string kExample = std::string(QV_SOURCE_DIR) + "/deploy/quorvantil.example.yaml";
const std::string kDemo = std::string(QV_SOURCE_DIR) + "/examples/demo.yaml";

TEST(ExampleFiles, EveryKeyIsKnownAndPresentOnce) {
  // A new settings key must be added here and to both files, because the sets are compared for
  // equality: a missing key and an extra one both fail.
  const std::set<std::string> all = {
      "server.listenAddress", "server.publicBasePath", "nginx.binary", "nginx.config", "nginx.statusUrl",
      "nginx.healthUrl", "nginx.generatedDir", "nginx.sitesDir", "nginx.upstreamsDir", "nginx.policiesDir",
      "nginx.templatesDir", "prometheus.exporterBinary", "prometheus.exporterArgsFile", "telemetry.accessLogPath",
      "telemetry.accessLogSchema", "telemetry.errorLogPath", "telemetry.stateDir", "telemetry.maxLabelValues",
      "telemetry.maxSeriesValues", "waf.auditLogPath", "waf.maxEventBytes", "waf.triageRows", "waf.exclusionFirstID", "waf.exclusionLastID",
      "storage.databasePath", "storage.snapshotsDir", "agent.maxEvents", "agent.pollIntervalSeconds",
      "agent.replayLogsOnStart", "agent.healthChecksEnabled", "agent.healthCheckIntervalSeconds",
      "agent.healthCheckTimeoutSeconds", "geoip.enabled", "geoip.database", "geoip.asnDatabase",
      "geoip.lookupBinary", "geoip.cacheSize", "geoip.reader"};
  // server.webConfigFile is empty by default, which the settings file cannot
  // write: both files show it in a comment.
  EXPECT_TRUE(isSettingKey("server.webConfigFile"));
  for (const std::string& file : {kExample, kDemo})
    EXPECT_NE(slurp(file).find("# webConfigFile: "), std::string::npos) << file;
  for (const std::string& file : {kExample, kDemo}) {
    SCOPED_TRACE(file);
    const auto keys = keysOf(file);
    for (const auto& k : keys) EXPECT_TRUE(isSettingKey(k)) << k;
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), all);
    // The set above drops repeats, so only the count reveals them: 38 keys are listed, and a file
    // naming one of them twice yields 39.
    EXPECT_EQ(keys.size(), all.size()) << "a key appears twice";
  }
  // This key is accepted although neither file uses it, and the next check shows that key names
  // are case-sensitive.
  EXPECT_TRUE(isSettingKey("geoip.cityDatabase"));
  EXPECT_FALSE(isSettingKey("geoip.citydatabase"));
}

TEST(ExampleFiles, ProductionExampleShowsTheBuiltInDefaultsButTwo) {
  auto [cfg, err] = LoadConfig(kExample);
  ASSERT_TRUE(err.ok()) << err.message();
  Config want = DefaultConfig();
  // The path depends on where the checkout lies, so it is not one of the two differences in the
  // test's name; those are the exporter binary and the GeoIP reader.
  want.ConfigPath = kExample;
  // The example names Debian's exporter binary and the in-process GeoIP reader.
  want.ExporterBinary = "/usr/bin/prometheus-nginx-exporter";
  want.GeoIPReader = "library";
  EXPECT_EQ(json::encode(cfg), json::encode(want));
}

TEST(ExampleFiles, DemoKeepsEveryPathUnderDemoFolder) {
  auto [cfg, err] = LoadConfig(kDemo);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(cfg.Validate().ok());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test. An empty path fails too, as the result is then npos and not 0.
  for (const std::string* p :
       {&cfg.NginxConfig, &cfg.GeneratedDir, &cfg.SitesDir, &cfg.UpstreamsDir, &cfg.PoliciesDir, &cfg.TemplatesDir,
        &cfg.ExporterArgsFile, &cfg.AccessLogPath, &cfg.ErrorLogPath, &cfg.AuditLogPath, &cfg.StateDir,
        &cfg.SnapshotsDir, &cfg.DatabasePath, &cfg.GeoIPDatabasePath, &cfg.GeoIPASNDatabasePath}) {
    EXPECT_EQ(p->rfind(".demo/", 0), 0u) << *p;
  }
  // The port may change freely, but the demo must listen on loopback.
  EXPECT_EQ(cfg.ListenAddress.rfind("127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace qv
