#include "metrics/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(MetricCatalog, GroupsAndListSizes) {
  auto cat = MetricCatalog();
  const std::pair<const char*, size_t> groups[] = {
      {"agent", 2},   {"nginx_stub_status", 8},  {"http_access_log", 26},
      {"tls", 4},     {"http_zone_emulation", 16}, {"upstream_from_access_log", 7},
      {"cache", 4},   {"waf_modsecurity_audit", 20}, {"logs", 5},
      {"config_runtime", 8}, {"active_health", 5}, {"security_insights", 6},
      {"metric_coverage", 1}, {"geoip", 7},       {"processes", 3}};
  ASSERT_EQ(cat.size(), std::size(groups));
  size_t total = 0;
  for (const auto& [name, n] : groups) {
    ASSERT_TRUE(cat.count(name)) << name;
    EXPECT_EQ(cat.at(name).size(), n) << name;
    total += n;
  }
  EXPECT_EQ(total, 122u);
  // Names are unique across groups and all carry the agent prefix.
  std::set<std::string> all;
  for (const auto& [g, names] : cat)
    for (const auto& n : names) {
      EXPECT_TRUE(n.rfind("quorvantil_", 0) == 0) << n;
      EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
    }
  // Histograms are listed by base name only.
  for (const auto& n : all) {
    EXPECT_FALSE(n.ends_with("_bucket")) << n;
    EXPECT_FALSE(n.ends_with("_count")) << n;
  }
  EXPECT_EQ(cat.at("agent"), (std::vector<std::string>{"quorvantil_agent_build_info", "quorvantil_agent_uptime_seconds"}));
  EXPECT_EQ(cat.at("processes").back(), "quorvantil_host_nginx_workers");
  EXPECT_EQ(cat.at("waf_modsecurity_audit")[13], "quorvantil_waf_anomaly_score");
}

TEST(MetricCatalog, FreshMapPerCall) {
  auto a = MetricCatalog();
  auto b = MetricCatalog();
  EXPECT_EQ(a, b);
  a["agent"].push_back("changed");
  a.erase("tls");
  auto c = MetricCatalog();
  EXPECT_EQ(c, b);
}

}  // namespace
}  // namespace qv
