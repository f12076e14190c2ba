/*
 * Checks a fixed table that tells which telemetry features are covered, from which source and with
 * what status. The table is tested for content and order, for independence between calls, and for
 * its JSON form.
 */
#include "analytics/coverage.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(MetricCoverage, TwelveRowsInOrder) {
  auto r = MetricCoverage();
  EXPECT_EQ(r.Product, "Palvex Quorvantil nginx-only telemetry");
  const char* features[] = {"nginx_stub_status", "http_zones", "location_zones", "upstream_traffic",
                            "upstream_active_health", "cache", "resolver", "ssl_tls",
                            "policy_zones", "waf_crs", "geoip_asn", "security_score"};
  // Stops here on a wrong length, since the loop and the fixed positions below index into the
  // list.
  ASSERT_EQ(r.Items.size(), std::size(features));
  for (size_t i = 0; i < r.Items.size(); ++i) EXPECT_EQ(r.Items[i].Feature, features[i]);
  EXPECT_EQ(r.Items[0].Source, "http://127.0.0.1:8081/nginx_status");
  EXPECT_EQ(r.Items[5].Source, "$upstream_cache_status");
  EXPECT_EQ(r.Items[6].Status, "not_available_without_core_module");
  EXPECT_EQ(r.Items[10].Status, "implemented_optional");
}

// Emptying one result must not affect the next call, so callers are free to change what they
// receive.
TEST(MetricCoverage, CopyIsIndependent) {
  auto a = MetricCoverage();
  a.Items.clear();
  auto b = MetricCoverage();
  EXPECT_EQ(b.Items.size(), 12u);
}

TEST(MetricCoverage, JSONForm) {
  MetricCoverageReport r;
  r.Product = "p";
  r.Items.push_back({"cache", "$upstream_cache_status", "implemented", "a<b & c>d"});
  EXPECT_EQ(json::encode(r),
            "{\n  \"product\": \"p\",\n  \"items\": [\n    {\n      \"feature\": \"cache\",\n"
            "      \"source\": \"$upstream_cache_status\",\n      \"status\": \"implemented\",\n"
            "      \"detail\": \"a\\u003cb \\u0026 c\\u003ed\"\n    }\n  ]\n}\n");
  auto full = json::encodeCompact(MetricCoverage());
  EXPECT_NE(full.find("{\"feature\":\"resolver\",\"source\":\"nginx core\",\"status\":"
                      "\"not_available_without_core_module\",\"detail\":\"nginx OSS does not expose resolver stats; "
                      "can be approximated by active synthetic checks later\"}"),
            std::string::npos)
      << full;
}

}  // namespace
}  // namespace qv
