/*
 * Exercises the path from recorded events to the metrics snapshot that a render reads. Events go
 * into a store, which groups them into series, and the tests then inspect a snapshot taken either
 * as a fresh object or by refilling an existing one. They pin down the series order, the
 * snapshot's independence from later writes, and the absence of leftovers after a refill. The last
 * tests compare the copied series with the store's own and check that counters and geo data are
 * carried across.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareEvent;
using testing::bareState;

// Sets just the server and method on top of the base event, which together with the status class
// tell the HTTP series in these tests apart.
AccessEvent serverEvent(const char* server, const char* method, int64_t status) {
  AccessEvent e = bareEvent(status);
  e.ServerName = server;
  e.Method = method;
  return e;
}

AccessEvent upstreamEvent(const char* addr, const char* upstreamStatus, int64_t status) {
  AccessEvent e = bareEvent(status);
  e.UpstreamAddr = addr;
  e.UpstreamStatus = upstreamStatus;
  // The time is text, as in a log field, and gives the event an upstream timing. A test that wants
  // a series without one clears this field again.
  e.UpstreamResponseTime = "0.01";
  return e;
}

TEST(MetricsSnapshot, NewStore) {
  auto st = bareState();
  MetricsSnapshot m = st->Metrics();
  EXPECT_EQ(m.Started, st->Started());
  EXPECT_TRUE(m.HTTPSeries.empty());
  EXPECT_TRUE(m.LocationSeries.empty());
  EXPECT_TRUE(m.PolicySeries.empty());
  EXPECT_TRUE(m.UpstreamSeries.empty());
  EXPECT_EQ(m.AccessParseErrors, 0u);
  EXPECT_EQ(m.AuditParseErrors, 0u);
  // An untouched store must report the same summaries as freshly built ones, including the
  // histogram buckets already laid out, so a reader finds them before the first event arrives.
  EXPECT_EQ(m.HTTP, newAccessSummary());
  EXPECT_EQ(m.WAF, newWAFSummary());
  EXPECT_EQ(m.HTTP.RequestTime.Buckets.size(), 13u);
}

TEST(MetricsSnapshot, HTTPSeriesSortedByJoinedText) {
  auto st = bareState();
  st->RecordAccess(serverEvent("b", "GET", 200));
  st->RecordAccess(serverEvent("a", "POST", 200));
  st->RecordAccess(serverEvent("aB", "GET", 200));
  st->RecordAccess(serverEvent("a", "GET", 500));
  st->RecordAccess(serverEvent("a", "GET", 200));
  st->RecordAccess(serverEvent("\xc3\xa9t\xc3\xa9", "GET", 200));
  st->RecordAccess(serverEvent("z", "GET", 200));
  st->RecordAccess(serverEvent("aGET", "GET", 200));
  MetricsSnapshot m = st->Metrics();
  std::vector<std::string> joined;
  // The fields are joined without a separator, matching the sort key under test. Comparing field
  // by field would put server "a" before "aB", but here "aBGET2xx" comes first.
  for (const auto& s : m.HTTPSeries) joined.push_back(s.ServerName + s.Method + s.StatusClass);
  // The joined texts are compared, not the fields: aBGET2xx sorts before
  // aGET2xx and aPOST2xx because B (0x42) < G (0x47) < P (0x50); aGET2xx
  // before aGETGET2xx because 2 (0x32) < G. Bytes compare unsigned: z (0x7A)
  // before the two-byte letter (0xC3 0xA9).
  EXPECT_EQ(joined, (std::vector<std::string>{"aBGET2xx", "aGET2xx", "aGET5xx", "aGETGET2xx", "aPOST2xx", "bGET2xx",
                                              "zGET2xx", "\xc3\xa9t\xc3\xa9GET2xx"}));
}

TEST(MetricsSnapshot, UpstreamSeriesSortedByAddressAndClass) {
  auto st = bareState();
  st->RecordAccess(upstreamEvent("10.0.0.2:80", "200", 200));
  st->RecordAccess(upstreamEvent("10.0.0.1:80", "502", 502));
  st->RecordAccess(upstreamEvent("10.0.0.1:80", "200", 200));
  // This differs from the previous event just in its upstream status, so it must open a fourth
  // series instead of adding to an existing one.
  st->RecordAccess(upstreamEvent("10.0.0.1:80", "502", 200));
  MetricsSnapshot m = st->Metrics();
  ASSERT_EQ(m.UpstreamSeries.size(), 4u);
  EXPECT_EQ(m.UpstreamSeries[0].UpstreamAddr, "10.0.0.1:80");
  EXPECT_EQ(m.UpstreamSeries[0].StatusClass, "2xx");
  EXPECT_EQ(m.UpstreamSeries[1].UpstreamAddr, "10.0.0.1:80");
  EXPECT_EQ(m.UpstreamSeries[1].StatusClass, "2xx");
  // Same address and class, upstream statuses 200 and 502: both present.
  std::set<std::string> statuses = {m.UpstreamSeries[0].UpstreamStatus, m.UpstreamSeries[1].UpstreamStatus};
  // The set ignores order on purpose: the two entries tie on address and class, and the test does
  // not fix which of them comes first.
  EXPECT_EQ(statuses, (std::set<std::string>{"200", "502"}));
  EXPECT_EQ(m.UpstreamSeries[2].StatusClass, "5xx");
  EXPECT_EQ(m.UpstreamSeries[3].UpstreamAddr, "10.0.0.2:80");
}

TEST(MetricsSnapshot, SnapshotDoesNotChangeAfterward) {
  auto st = bareState();
  st->RecordAccess(serverEvent("a", "GET", 200));
  MetricsSnapshot m = st->Metrics();
  // Repeats the event already in the snapshot. If the snapshot shared its series or histogram with
  // the store, the request count and the "+Inf" bucket below would read 2, or be lost after the
  // reset.
  st->RecordAccess(serverEvent("a", "GET", 200));
  st->RecordAccess(serverEvent("z", "GET", 200));
  st->RecordAccessParseError(Error());
  st->ResetTelemetry(testing::testConfig());
  EXPECT_EQ(m.HTTP.TotalEvents, 1u);
  ASSERT_EQ(m.HTTPSeries.size(), 1u);
  EXPECT_EQ(m.HTTPSeries[0].Requests, 1u);
  EXPECT_EQ(m.HTTPSeries[0].RequestTime.Buckets.get("+Inf"), 1u);
  EXPECT_EQ(m.AccessParseErrors, 0u);
}

// A render fills the previous render's snapshot again: whatever that one held
// (more series, longer texts, other records) must not show through.
TEST(MetricsSnapshot, FillingAUsedSnapshotGivesTheSameAsAFreshOne) {
  auto busy = NewState(testing::testConfig());
  for (int i = 0; i < 40; ++i) {
    const std::string server = "a-rather-long-server-name-" + std::to_string(i) + ".example.test";
    // Method and status vary with i, so i = 3 records a POST with status 500. The long, distinct
    // server names leave the snapshot holding more and longer texts than the small store can
    // overwrite one for one.
    busy->RecordAccess(serverEvent(server.c_str(), i % 2 ? "POST" : "GET", 200 + 100 * (i % 4)));
    busy->RecordAccess(upstreamEvent(("10.1.0." + std::to_string(i) + ":8080").c_str(), "502", 502));
  }
  busy->RecordAccessParseError(Error());
  busy->RecordReload(false);
  HostSummary h;
  h.WorkerCount = 8;
  busy->SetHostSummary(h);

  std::shared_ptr<State> small = bareState();
  small->RecordAccess(serverEvent("b", "GET", 200));
  small->RecordAccess(serverEvent("a", "PUT", 404));
  small->RecordAccess(upstreamEvent("10.0.0.1:80", "200", 200));
  std::shared_ptr<State> empty = bareState();

  struct Case {
    const char* name;
    State* before;  // fills the snapshot first
    State* now;     // then fills it again
  };
  // The three pairs make the series lists shrink, grow and become empty on the second fill.
  // Shrinking shows up stale trailing entries, and the empty store shows up records and counters
  // that are set just when there is something to copy.
  for (const Case& c : {Case{"busy then small", busy.get(), small.get()},
                        Case{"small then busy", small.get(), busy.get()},
                        Case{"busy then empty", busy.get(), empty.get()}}) {
    SCOPED_TRACE(c.name);
    MetricsSnapshot used;
    c.before->MetricsInto(used);
    // Nothing is recorded between this fill and the fresh snapshot below, so any difference comes
    // from what the first fill left behind.
    c.now->MetricsInto(used);
    EXPECT_EQ(used, c.now->Metrics());
  }
}

// Every series of the snapshot equals the store's own, field for field,
// whatever bytes its texts hold (the key separator byte included) and
// however long they are.
TEST(MetricsSnapshot, SeriesEqualTheStoresOwn) {
  auto st = bareState();
  const std::string longName(80, 'n');
  for (const char* server : {"a", "sep\xFFin\xFFname", "", longName.c_str()}) {
    for (int64_t status : {200, 404, 503}) {
      // Status 404 gets a "-" address and so adds no upstream series. Status 200 pairs with
      // upstream status 200, and 503 with 502.
      AccessEvent e = upstreamEvent(status == 404 ? "-" : "10.0.0.9:80", status == 503 ? "502" : "200", status);
      e.ServerName = server;
      e.Method = status == 404 ? "\xFF" : "POST";
      e.LocationName = server;
      e.PolicyName = "p\xFF";
      // Time and size are derived from the status, for example 0.4 and 200 for status 200, so
      // series of different statuses carry different values and a mixed-up copy would not compare
      // equal.
      e.RequestTime = 0.002 * static_cast<double>(status);
      e.BytesSent = status;
      if (status == 200) e.UpstreamResponseTime = "";  // a series without upstream times
      st->RecordAccess(e);
    }
  }
  MetricsSnapshot m;
  // Thirty entries are more than the 12 this test produces, so the fill has to shrink the list as
  // well as overwrite it.
  m.HTTPSeries.resize(30);  // whatever a used snapshot held is overwritten
  st->MetricsInto(m);
  // Equal sizes plus finding each stored series among the copies shows that nothing was dropped or
  // added. The search is by value because the snapshot is sorted and need not follow the store's
  // order.
  auto same = [](const auto& stored, const auto& copied) {
    EXPECT_EQ(stored.size(), copied.size());
    for (const auto& [key, s] : stored) {
      EXPECT_NE(std::find(copied.begin(), copied.end(), s), copied.end()) << key.view();
    }
  };
  // The comparison runs inside the callback, where the store's own series can be reached through
  // the view. The returned 0 is just a result for Read to hand back and is ignored.
  st->Read([&](const StateView& v) {
    same(v.httpSeries, m.HTTPSeries);
    same(v.locationSeries, m.LocationSeries);
    same(v.policySeries, m.PolicySeries);
    same(v.upstreamSeries, m.UpstreamSeries);
    return 0;
  });
  // Four servers times three statuses give 12 HTTP series. The upstream key leaves out the server,
  // so the same events collapse into two upstream series, one for status 200 and one for 503.
  EXPECT_EQ(m.HTTPSeries.size(), 12u);
  EXPECT_EQ(m.UpstreamSeries.size(), 2u);
}

TEST(MetricsSnapshot, CarriesRecordsAndParseErrors) {
  Config cfg = testing::testConfig();
  auto st = NewState(cfg);
  // One access error against two audit errors: with different counts, swapped fields in the
  // snapshot would fail the checks below.
  st->RecordAccessParseError(Error());
  st->RecordAuditParseError(Error());
  st->RecordAuditParseError(Error());
  st->RecordReload(false);
  HostSummary h;
  h.WorkerCount = 4;
  st->SetHostSummary(h);
  AccessEvent e = bareEvent(200);
  e.RemoteAddr = "198.51.100.200";
  st->RecordAccess(e);
  WAFEvent w;
  // The address differs from the access event's, so the geo data needs two lookups and has no
  // cache hit. Both resolve to the same country and region, which makes each merged count 2, one
  // from each source.
  w.ClientIP = "198.51.100.201";
  st->RecordWAFEvent(w);
  MetricsSnapshot m = st->Metrics();
  EXPECT_EQ(m.AccessParseErrors, 1u);
  EXPECT_EQ(m.AuditParseErrors, 2u);
  EXPECT_EQ(m.Runtime.ReloadFailures, 1u);
  EXPECT_EQ(m.Host.WorkerCount, 4);
  // Geo counts merge the access and WAF maps.
  EXPECT_EQ(m.Geo.ByCountry, (GeoCounts{{"de", 2}}));
  EXPECT_EQ(m.Geo.ByRegion, (GeoCounts{{"be", 2}}));
  EXPECT_EQ(m.Geo.Lookups, 2u);
  EXPECT_EQ(m.Geo.CacheHits, 0u);
}

}  // namespace
}  // namespace qv
