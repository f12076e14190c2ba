/*
 * Checks three summaries built from collected counters: upstream traffic by address, cache
 * results, and TLS use. Upstream series are merged per address, with failures, status counts and
 * response times, and can be cut to a limit. Cache statuses are grouped into hits, misses,
 * bypasses and others, while the TLS summary is taken from the access totals. Each part is also
 * checked with empty input, where counts and ratios must be zero.
 */
#include <gtest/gtest.h>

#include <map>

#include "analytics/cache_tls.h"
#include "analytics/series_key.h"
#include "analytics/upstream_traffic.h"

namespace qv {
namespace {

// A label can hold the statuses of several attempts, and one failed attempt is enough. A leading 5
// marks a failure, even in "5" alone, and so does an exact "0" among others. The word "none"
// counts only as the whole label and in lower case, so "none, 200" is no failure.
TEST(UpstreamStatusIsFailure, Table) {
  struct Case {
    const char* label;
    bool fail;
  } cases[] = {{"502", true},        {"200, 502", true}, {"200 : 504", true}, {"0", true},
               {"none", true},       {"-", true},        {"200", false},      {"", false},
               {"404", false},       {"200;;503", true}, {"  ", false},       {"00", false},
               {"200, 0", true},     {"NONE", false},    {"none, 200", false}, {"5", true},
               {"200 : 404", false}, {"-1", false}};
  for (const auto& c : cases) EXPECT_EQ(upstreamStatusIsFailure(c.label), c.fail) << '"' << c.label << '"';
}

// The request count and the response times are independent: a series can have 6 requests and a
// single recorded time.
UpstreamSeries useries(std::string addr, std::string ustatus, std::string cls, uint64_t n,
                       std::vector<double> times = {}) {
  UpstreamSeries s;
  s.UpstreamAddr = std::move(addr);
  s.UpstreamStatus = std::move(ustatus);
  s.StatusClass = std::move(cls);
  s.Requests = n;
  s.UpstreamResponseTime = newHistogram();
  for (double t : times) observe(s.UpstreamResponseTime, t);
  return s;
}

TEST(UpstreamTraffic, FailuresMapsOrderAndQuantiles) {
  std::vector<UpstreamSeries> list{
      useries("10.0.0.1:80", "200", "2xx", 6, {0.01}),
      useries("10.0.0.1:80", "404", "5xx", 1),             // fails by status class
      useries("10.0.0.1:80", "502", "5xx", 2, {0.3}),      // both rules hold: counted once
      useries("10.0.0.1:80", "404", "4xx", 1),             // not a failure
      useries("10.0.0.2:80", "200", "2xx", 10),
      useries("10.0.0.0:80", "200", "2xx", 10),
  };
  std::map<std::string, UpstreamSeries> m;
  // The key joins all three labels, so the rows of one address stay separate until the summary
  // merges them.
  for (auto& s : list) m[seriesKey(s.UpstreamAddr, s.UpstreamStatus, s.StatusClass)] = s;
  auto ups = upstreamTrafficFromSeries(m);
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].Upstream, "10.0.0.0:80");
  EXPECT_EQ(ups[1].Upstream, "10.0.0.1:80");
  EXPECT_EQ(ups[2].Upstream, "10.0.0.2:80");
  const auto& u = ups[1];
  // The four rows of this address give 6 + 1 + 2 + 1 = 10 requests. Failures are 1 by class and 2
  // by both rules, so 3 of 10 is 0.3.
  EXPECT_EQ(u.Requests, 10u);
  EXPECT_EQ(u.FailEvents, 3u);
  EXPECT_DOUBLE_EQ(u.FailRatio, 0.3);
  EXPECT_EQ(u.StatusClasses, (std::map<std::string, uint64_t>{{"2xx", 6}, {"4xx", 1}, {"5xx", 3}}));
  EXPECT_EQ(u.UpstreamStatus, (std::map<std::string, uint64_t>{{"200", 6}, {"404", 2}, {"502", 2}}));
  EXPECT_EQ(u.ResponseTime.Count, 2u);
  EXPECT_DOUBLE_EQ(u.ResponseTime.P50, 0.01);
  // The largest time put in was 0.3, so this maximum is not the raw observation.
  EXPECT_DOUBLE_EQ(u.ResponseTime.Max, 0.5);
  EXPECT_EQ(upstreamTrafficFromSnapshot(list), ups);
  EXPECT_EQ(json::encodeCompact(upstreamTrafficReport({})), "{\"count\":0,\"upstreams\":[]}");

  // A limit keeps the busiest, equal counts by address, and counts them all.
  for (size_t limit : {0u, 1u, 2u, 3u, 4u}) {
    // A limit of 0 means no limit. The total is the number of addresses before the cut, and the
    // report shows it in place of the length of the shortened list. All three addresses have 10
    // requests here, so the address alone decides which are kept.
    size_t total = 0;
    auto kept = upstreamTrafficFromSeries(m, limit, &total);
    EXPECT_EQ(total, 3u) << limit;
    const size_t want = limit == 0 ? 3 : std::min<size_t>(limit, 3);
    EXPECT_EQ(kept, std::vector<UpstreamTrafficSummary>(ups.begin(), ups.begin() + want)) << limit;
    EXPECT_EQ(upstreamTrafficReport(kept, total).Count, 3u);
  }
}

TEST(UpstreamTraffic, SnapshotKeyIncludesUpstreamStatus) {
  // Same address and class but different upstream status: both count.
  std::vector<UpstreamSeries> list{useries("u", "200", "2xx", 1), useries("u", "502", "2xx", 4),
                                   useries("u", "200", "2xx", 2)};  // replaces the first
  // The last row takes the place of the first, so the sum is 2 + 4 = 6 and not 7. The 502 makes
  // its 4 requests failures although their class is 2xx.
  auto ups = upstreamTrafficFromSnapshot(list);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].Requests, 6u);
  EXPECT_EQ(ups[0].FailEvents, 4u);
}

// Statuses are put in upper case before they are added, so "hit" and "HIT" merge into 2 + 3 = 5.
TEST(CacheSummary, MergesCaseAndClassifies) {
  CountMap m{{"hit", 2}, {"HIT", 3}, {"MISS", 5}};
  auto c = cacheSummaryFromMap(m);
  EXPECT_EQ(c.ByStatus, (std::map<std::string, uint64_t>{{"HIT", 5}, {"MISS", 5}}));
  EXPECT_EQ(c.Total, 10u);
  EXPECT_DOUBLE_EQ(c.HitRatio, 0.5);
  EXPECT_DOUBLE_EQ(c.MissRatio, 0.5);
  EXPECT_DOUBLE_EQ(c.BypassRatio, 0);

  // Stale, updating and revalidated count as hits, 3 in all, and expired counts as a miss. The
  // dash and the unknown "x" make 3 + 1 = 4 others. These stay in the total of 13 and so lower
  // each ratio.
  CountMap all{{"stale", 1}, {"Updating", 1}, {"REVALIDATED", 1}, {"expired", 2}, {"bypass", 4}, {"-", 3}, {"x", 1}};
  c = cacheSummaryFromMap(all);
  EXPECT_EQ(c.HitEvents, 3u);
  EXPECT_EQ(c.MissEvents, 2u);
  EXPECT_EQ(c.BypassEvents, 4u);
  EXPECT_EQ(c.OtherEvents, 4u);
  EXPECT_EQ(c.Total, 13u);
  EXPECT_DOUBLE_EQ(c.BypassRatio, 4.0 / 13);

  c = cacheSummaryFromMap({});
  EXPECT_EQ(json::encodeCompact(c),
            "{\"total\":0,\"by_status\":{},\"hit_events\":0,\"miss_events\":0,\"bypass_events\":0,"
            "\"other_events\":0,\"hit_ratio\":0,\"miss_ratio\":0,\"bypass_ratio\":0}");
}

// Requests without TLS stay in the divisor: 3 reused of 10 events is 0.3, not 3 of 6.
TEST(TLSSummary, CountsAndReuseRatioOverAllEvents) {
  AccessSummary a = newAccessSummary();
  a.TotalEvents = 10;
  a.ByTLSProtocol = {{"TLSV1_3", 6}, {"none", 4}};
  a.ByTLSReused = {{"reused", 3}, {"not_reused", 3}, {"none", 4}};
  a.ByTLSCipher = {{"TLS_AES_128_GCM_SHA256", 6}, {"none", 4}};
  auto t = tlsSummaryFromAccess(a);
  EXPECT_EQ(t.HTTPSRequests, 6u);
  EXPECT_DOUBLE_EQ(t.SessionReuseRatio, 0.3);
  EXPECT_EQ(t.Total, 10u);
  EXPECT_EQ(t.ByCipher.at("TLS_AES_128_GCM_SHA256"), 6u);

  // Like "none", the protocol "unknown" is not counted as HTTPS, which leaves 1 + 1 = 2. With the
  // reuse counts cleared the ratio falls to 0, although there are still 10 events.
  a.ByTLSProtocol = {{"unknown", 2}, {"TLSV1_2", 1}, {"TLSV1_3", 1}};
  a.ByTLSReused.clear();
  t = tlsSummaryFromAccess(a);
  EXPECT_EQ(t.HTTPSRequests, 2u);
  EXPECT_DOUBLE_EQ(t.SessionReuseRatio, 0);

  t = tlsSummaryFromAccess(newAccessSummary());
  EXPECT_EQ(json::encodeCompact(t),
            "{\"total\":0,\"https_requests\":0,\"by_protocol\":{},\"by_cipher\":{},\"by_session_reuse\":{},"
            "\"session_reuse_ratio\":0}");
}

}  // namespace
}  // namespace qv
