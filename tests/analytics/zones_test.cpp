/*
 * Checks how HTTP series, each labelled by server name, method and status class, are folded into
 * one summary per zone and then into a JSON report. The tests build series with series(), key them
 * with mapOf() and pass the map to httpZonesFromSeries; httpZonesReport turns the result into what
 * is encoded. Between them the cases fix the sort order, the limit, the error figures, the merging
 * of histograms and what happens to duplicate labels.
 */
#include "analytics/zones.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unordered_map>

#include "analytics/series_key.h"

namespace qv {
namespace {

// The request count and the observed times are independent: times only fill the histogram. A
// series can therefore have 10 requests and an empty histogram, whose quantiles all come out as 0.
HTTPSeries series(std::string zone, std::string method, std::string cls, uint64_t requests,
                  std::vector<double> times = {}) {
  HTTPSeries s;
  s.ServerName = std::move(zone);
  s.Method = std::move(method);
  s.StatusClass = std::move(cls);
  s.Requests = requests;
  s.RequestTime = newHistogram();
  for (double t : times) observe(s.RequestTime, t);
  return s;
}

// Entries are assigned, not added up: of two series with the same three labels only the later one
// stays in the map.
std::map<std::string, HTTPSeries> mapOf(std::vector<HTTPSeries> list) {
  std::map<std::string, HTTPSeries> m;
  for (auto& s : list) m[seriesKey(s.ServerName, s.Method, s.StatusClass)] = s;
  return m;
}

TEST(HTTPZones, EmptyReportHasZeroCountAndEmptyArray) {
  auto zones = httpZonesFromSeries(std::map<std::string, HTTPSeries>{});
  EXPECT_TRUE(zones.empty());
  EXPECT_EQ(json::encodeCompact(httpZonesReport(zones)), "{\"count\":0,\"zones\":[]}");
}

TEST(HTTPZones, OrderByRequestsThenName) {
  // The two x series add up to 4 + 6 = 10 and tie with y, so the name decides and x comes first; z
  // follows with 3.
  auto zones = httpZonesFromSeries(mapOf({series("y", "GET", "2xx", 10), series("z", "GET", "2xx", 3),
                                          series("x", "GET", "2xx", 4), series("x", "POST", "2xx", 6)}));
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[0].Zone, "x");
  EXPECT_EQ(zones[1].Zone, "y");
  EXPECT_EQ(zones[2].Zone, "z");
  EXPECT_EQ(zones[0].Requests, 10u);
}

TEST(HTTPZones, LimitKeepsTheBusiestAndCountsAll) {
  const auto m = mapOf({series("y", "GET", "2xx", 10, {0.2}), series("z", "GET", "2xx", 3, {0.01}),
                        series("x", "GET", "2xx", 4, {0.5}), series("x", "POST", "5xx", 6, {1}),
                        series("w", "GET", "2xx", 3, {0.03})});
  // The full order is x (4 + 6), y (10), w (3), z (3), with both ties settled by name.
  const auto all = httpZonesFromSeries(m);
  ASSERT_EQ(all.size(), 4u);
  // The limits cover 0, which means no limit, values below and equal to the 4 zones, and values
  // beyond them.
  for (size_t limit : {0u, 1u, 2u, 3u, 4u, 5u, 100u}) {
    size_t total = 0;
    // The total is the number of zones before the cut, so a report on a shortened list can still
    // give the full count.
    auto kept = httpZonesFromSeries(m, limit, &total);
    EXPECT_EQ(total, 4u) << limit;
    // The first `limit` of the full list, each with the same figures (w before z at equal counts).
    const size_t want = limit == 0 ? 4 : std::min<size_t>(limit, 4);
    EXPECT_EQ(kept, std::vector<HTTPZoneSummary>(all.begin(), all.begin() + want)) << limit;
    auto report = httpZonesReport(kept, total);
    EXPECT_EQ(report.Count, 4u);
    EXPECT_EQ(report.Zones.size(), want);
  }
  EXPECT_EQ(all[2].Zone, "w");
  // Without a total the report counts the zones it is handed, here all 4.
  EXPECT_EQ(httpZonesReport(all).Count, 4u);
}

TEST(HTTPZones, ErrorAndBlockStatusCounting) {
  // Each class gets 8 requests. A 4xx series raises both the errors and the block count, a 5xx
  // series only the errors, so both have a ratio of 8 / 8 = 1; the remaining classes leave all
  // three at 0.
  struct Case {
    const char* cls;
    uint64_t errors, blocks;
    double ratio;
  } cases[] = {{"4xx", 8, 8, 1}, {"5xx", 8, 0, 1}, {"2xx", 0, 0, 0}, {"unknown", 0, 0, 0}, {"3xx", 0, 0, 0}};
  for (const auto& c : cases) {
    auto zones = httpZonesFromSeries(mapOf({series("a", "GET", c.cls, 8)}));
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].ErrorEvents, c.errors) << c.cls;
    EXPECT_EQ(zones[0].WAFBlockStatus, c.blocks) << c.cls;
    EXPECT_DOUBLE_EQ(zones[0].ErrorRatio, c.ratio) << c.cls;
  }
  // Mixed: 2 of 8 requests failed.
  auto zones = httpZonesFromSeries(mapOf({series("a", "GET", "2xx", 6), series("a", "GET", "5xx", 2)}));
  EXPECT_DOUBLE_EQ(zones[0].ErrorRatio, 0.25);
}

TEST(HTTPZones, MapsSumsAndJSON) {
  auto a = series("a", "GET", "2xx", 3);
  a.BytesSent = 100;
  a.BodyBytesSent = 60;
  a.RequestLength = 7;
  // The method has to differ from a's, or mapOf would replace a and there would be nothing to sum.
  auto b = series("a", "POST", "2xx", 2);
  b.BytesSent = 1;
  b.BodyBytesSent = 2;
  b.RequestLength = 3;
  auto zones = httpZonesFromSeries(mapOf({a, b}));
  ASSERT_EQ(zones.size(), 1u);
  const auto& z = zones[0];
  EXPECT_EQ(z.StatusClasses, (std::map<std::string, uint64_t>{{"2xx", 5}}));
  EXPECT_EQ(z.Methods, (std::map<std::string, uint64_t>{{"GET", 3}, {"POST", 2}}));
  EXPECT_EQ(z.BytesSent, 101u);
  EXPECT_EQ(z.BodyBytesSent, 62u);
  EXPECT_EQ(z.RequestLength, 10u);
  // The exact text fixes the names and order of the fields, and shows that a histogram without
  // observations is written as zeros, not left out.
  EXPECT_EQ(json::encodeCompact(z),
            "{\"zone\":\"a\",\"requests\":5,\"status_classes\":{\"2xx\":5},\"methods\":{\"GET\":3,\"POST\":2},"
            "\"error_events\":0,\"error_ratio\":0,\"waf_block_status_events\":0,\"bytes_sent\":101,"
            "\"body_bytes_sent\":62,\"request_length_bytes\":10,\"request_time_seconds\":{\"count\":0,\"p50\":0,"
            "\"p90\":0,\"p95\":0,\"p99\":0,\"max\":0}}");
}

TEST(HTTPZones, QuantilesFromMergedHistograms) {
  // Observations 0.002, 0.002 in one series and 0.2, 3 in another: p50 0.005, others 5.
  auto zones = httpZonesFromSeries(
      mapOf({series("a", "GET", "2xx", 2, {0.002, 0.002}), series("a", "GET", "5xx", 2, {0.2, 3})}));
  ASSERT_EQ(zones.size(), 1u);
  // Quantiles are bucket bounds, not observed values: 0.002 is reported as 0.005 and 3 as 5. With
  // 4 observations, p90 needs more than 3 of them and so reaches the bucket that holds the 3.
  const auto& q = zones[0].RequestTime;
  EXPECT_EQ(q.Count, 4u);
  EXPECT_DOUBLE_EQ(q.P50, 0.005);
  EXPECT_DOUBLE_EQ(q.P90, 5);
  EXPECT_DOUBLE_EQ(q.P99, 5);
  EXPECT_DOUBLE_EQ(q.Max, 5);
  // Other zones' histograms are not mixed in.
  zones = httpZonesFromSeries(mapOf({series("a", "GET", "2xx", 1, {0.002}), series("b", "GET", "2xx", 5, {20})}));
  // b has 5 requests against 1 and so comes first, although its name sorts later.
  EXPECT_EQ(zones[0].Zone, "b");
  // An observation of 20 lies above the largest bound that observe counts into, and is reported as
  // that bound, 10.
  EXPECT_DOUBLE_EQ(zones[0].RequestTime.Max, 10);
  EXPECT_DOUBLE_EQ(zones[1].RequestTime.Max, 0.005);
}

TEST(HTTPZones, MergeKeepsLabelsOutsideTheLatencyList) {
  HTTPSeries s = series("a", "GET", "2xx", 1);
  // The histogram is filled by hand because observe would not create a bucket for 20. Counts are
  // cumulative, so the single observation shows up under "20" and again under "+Inf".
  s.RequestTime.Count = 1;
  s.RequestTime.Buckets["20"] = 1;  // a bound outside the latency list
  s.RequestTime.Buckets["+Inf"] = 1;
  auto zones = httpZonesFromSeries(mapOf({s}));
  EXPECT_DOUBLE_EQ(zones[0].RequestTime.P50, 20);
}

TEST(HTTPZones, AcceptsPointerValuedMaps) {
  std::unordered_map<std::string, std::unique_ptr<HTTPSeries>> m;
  // The keys are arbitrary here: zones are grouped by the labels inside each series, not by the
  // map key.
  m["k1"] = std::make_unique<HTTPSeries>(series("a", "GET", "2xx", 2));
  m["k2"] = std::make_unique<HTTPSeries>(series("a", "GET", "4xx", 1));
  auto zones = httpZonesFromSeries(m);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].Requests, 3u);
}

TEST(HTTPZones, SnapshotVariantMatchesAndLaterDuplicateReplaces) {
  std::vector<HTTPSeries> list{series("a", "GET", "2xx", 3), series("b", "GET", "2xx", 1),
                               series("a", "GET", "2xx", 7), series("a", "POST", "2xx", 1)};
  // The list repeats a/GET/2xx, so zone a has 7 + 1 = 8 requests; adding the duplicates would give
  // 11.
  auto zones = httpZonesFromSnapshot(list);
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].Zone, "a");
  EXPECT_EQ(zones[0].Requests, 8u);  // 7 replaced 3
  // Leaving out list[0] removes the duplicate, so the list and map forms must agree in every
  // field.
  std::vector<HTTPSeries> unique{list[1], list[2], list[3]};
  EXPECT_EQ(httpZonesFromSnapshot(unique), httpZonesFromSeries(mapOf(unique)));
}

}  // namespace
}  // namespace qv
