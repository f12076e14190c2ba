/*
 * Tests the bounded table of rule matches, then the join that fills it from two logs. The first
 * cases add hits straight to a TriageTable and check counting, replacement and cut texts. The
 * WAFTriage cases pair WAF events with access lines by request id, in either order: an event with
 * an id waits for its line, and its matches reach the table once it is joined or given up as
 * unjoined. Further cases press on the limits for time, ids, bytes, zones and matches, and the
 * last one runs the same path through State.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/string_hash.h"
#include "support.h"
#include "telemetry/label_bound.h"
#include "telemetry/state.h"
#include "telemetry/triage_table.h"
#include "telemetry/waf_triage.h"

namespace qv {
namespace {

using testing::bareState;

Time at(int64_t sec) { return Time::fromUnix(1800000000 + sec); }

// Builds a hit for one fixed site and location, so that rule and target alone decide its row. The
// id and uri texts are thread_local to outlive the return, and the next call overwrites them: add
// a hit to the table before making another.
TriageHit hit(std::string_view rule, std::string_view target, std::string_view path = "/search",
              bool blocked = true) {
  TriageHit h;
  h.key = {rule, "shop", "shop-root", target};
  h.server = "shop.example.test";
  h.message = "SQL Injection Attack Detected via libinjection";
  h.path = path;
  thread_local std::string id, uri;
  id = "id-" + std::string(rule);
  uri = std::string(path) + "?q=x";
  h.requestID = id;
  h.uri = uri;
  h.status = 403;
  h.requestTime = 0.002;
  h.blocked = blocked;
  h.at = at(0);
  return h;
}

// The pointers lead into the table's own rows, so build the map again after adding hits, since an
// add can replace a row. Rows that differ in rule but share a target would collapse into one
// entry; the callers here keep targets distinct.
std::map<std::string, const TriageRow*> byTarget(const TriageTable& t) {
  std::map<std::string, const TriageRow*> m;
  for (const TriageRow& r : t.rows()) m[r.Target] = &r;
  return m;
}

TEST(TriageTable, CountsExactlyUpToItsRowsThenReplacesTheSmallest) {
  // Three rows: a heavy one (5), two light ones (1 and 2); a fourth key
  // takes the place of the count-1 row and starts from 1 with error 1.
  TriageTable t(3);
  // Blocked for i = 0, 2 and 4, detected for 1 and 3: three and two of the five.
  for (int i = 0; i < 5; ++i) t.add(hit("942100", "ARGS:q", "/search", i % 2 == 0));
  t.add(hit("942100", "ARGS:a"));
  t.add(hit("942100", "ARGS:b"));
  t.add(hit("942100", "ARGS:b"));
  ASSERT_EQ(t.rows().size(), 3u);
  auto m = byTarget(t);
  EXPECT_EQ(m["ARGS:q"]->Count, 5u);
  EXPECT_EQ(m["ARGS:q"]->Blocked, 3u);
  EXPECT_EQ(m["ARGS:q"]->Detected, 2u);
  EXPECT_EQ(m["ARGS:q"]->Error, 0u);
  EXPECT_EQ(t.replaced(), 0u);

  t.add(hit("942100", "ARGS:c"));
  m = byTarget(t);
  // Counted before the lookups below, because operator[] on a missing target would insert a null
  // pointer and the test would then dereference it.
  ASSERT_EQ(m.count("ARGS:a"), 0u);
  ASSERT_EQ(m.count("ARGS:c"), 1u);
  // The new key inherits the count of the row it replaces: 1 from ARGS:a plus its own hit makes 2,
  // and the inherited 1 is kept as the error. Blocked and Detected inherit nothing, so they add up
  // to its own single hit.
  EXPECT_EQ(m["ARGS:c"]->Count, 2u);
  EXPECT_EQ(m["ARGS:c"]->Error, 1u);
  EXPECT_EQ(m["ARGS:c"]->Blocked + m["ARGS:c"]->Detected, 1u);
  EXPECT_EQ(t.replaced(), 1u);
  // The heavy row keeps counting exactly; the replaced key comes back as new.
  t.add(hit("942100", "ARGS:q"));
  t.add(hit("942100", "ARGS:a"));
  m = byTarget(t);
  EXPECT_EQ(m["ARGS:q"]->Count, 6u);
  // ARGS:b and ARGS:c are tied at 2, so ARGS:a replaces one of them and gets count 3 with error 2.
  EXPECT_EQ(m["ARGS:a"]->Error, m["ARGS:a"]->Count - 1);
  // Which of the tied rows goes is left open; the test asks only that one of them remains.
  EXPECT_EQ(m.count("ARGS:c") + m.count("ARGS:b"), 1u);
}

TEST(TriageTable, AHeavyHitterSurvivesAStreamOfDistinctKeys) {
  // 2,000 distinct keys through 10 rows, with one key on every fourth hit:
  // it ends in the table, its count within its error of the truth.
  TriageTable t(10);
  // Ends at 500 of 2,500 hits in total. A hit raises the sum of the row counts by one, so with 10
  // rows the smallest count is at most 250, and a key seen 500 times cannot be pushed out for
  // good.
  uint64_t heavy = 0;
  for (int i = 0; i < 2000; ++i) {
    if (i % 4 == 0) {
      t.add(hit("941100", "ARGS:comment"));
      ++heavy;
    }
    const std::string target = "ARGS:p" + std::to_string(i);
    t.add(hit("942100", target));
  }
  EXPECT_EQ(t.rows().size(), 10u);
  const auto m = byTarget(t);
  ASSERT_EQ(m.count("ARGS:comment"), 1u);
  const TriageRow& r = *m.at("ARGS:comment");
  // Together these bracket the truth: Count may include hits inherited from replaced keys, so it
  // is not below the real number, while Count - Error is what the row has seen itself, so it is
  // not above it.
  EXPECT_GE(r.Count, heavy);
  EXPECT_LE(r.Count - r.Error, heavy);
}

TEST(TriageTable, RowKeepsFirstSamplesPathStartAndCutTexts) {
  TriageTable t(4);
  // The paths share their start by characters, not by segments: /api/v1/itemsx ends the common
  // part inside a segment, at /api/v1/items.
  for (std::string path : {"/api/v1/items/17", "/api/v1/items/9", "/api/v1/itemsx", "/api/v1/items/1"}) {
    t.add(hit("942100", "ARGS:id", path));
  }
  ASSERT_EQ(t.rows().size(), 1u);
  const TriageRow& r = t.rows()[0];
  EXPECT_EQ(r.PathPrefix, "/api/v1/items");
  // The first hits are the ones kept, in order of arrival, so index 2 is the third path. The size
  // is asserted first because the lines below index into the samples.
  ASSERT_EQ(r.Samples.size(), TriageTable::kSamples);
  EXPECT_EQ(r.Samples[0].URI, "/api/v1/items/17?q=x");
  EXPECT_EQ(r.Samples[2].URI, "/api/v1/itemsx?q=x");
  EXPECT_EQ(r.Samples[0].Status, 403);
  // The key follows from rule, site, location and target alone; the differing paths of the four
  // hits do not change it.
  EXPECT_EQ(r.Key, triageRowKey({"942100", "shop", "shop-root", "ARGS:id"}));
  EXPECT_EQ(r.Key.size(), 16u);
  EXPECT_FALSE(r.TargetCut);

  // Targets longer than a row keeps share the row of their kept start, which says it is cut.
  const std::string base = "ARGS:" + std::string(TriageTable::kTextBytes, 'n');
  // Lengths one below, at and one above kTextBytes; only the last is cut. The base is five bytes
  // longer than the limit, so substr has enough text for all three.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(extra);
    TriageTable cut(4);
    const std::string fits = base.substr(0, TriageTable::kTextBytes - 1 + extra);
    cut.add(hit("942100", fits));
    ASSERT_EQ(cut.rows().size(), 1u);
    EXPECT_EQ(cut.rows()[0].Target.size(), std::min(fits.size(), TriageTable::kTextBytes));
    EXPECT_EQ(cut.rows()[0].TargetCut, fits.size() > TriageTable::kTextBytes);
  }
  TriageTable merged(4);
  // The two targets differ only in their last byte, past the kept part, so they count as one row.
  merged.add(hit("942100", base + "x"));
  merged.add(hit("942100", base + "y"));
  ASSERT_EQ(merged.rows().size(), 1u);
  EXPECT_EQ(merged.rows()[0].Count, 2u);
  EXPECT_TRUE(merged.rows()[0].TargetCut);
}

RuleMessage message(std::string rule, std::string target) {
  RuleMessage m;
  m.RuleID = std::move(rule);
  m.Target = std::move(target);
  // Uses m.RuleID because `rule` has already been moved from.
  m.Message = "rule " + m.RuleID;
  return m;
}

// Status and request time are not set here: in a joined row's samples they come from the access
// line. An empty id makes an event that cannot be joined.
WAFEvent wafEvent(std::string id, std::vector<RuleMessage> messages, std::string action = "blocked") {
  WAFEvent e;
  e.ID = std::move(id);
  e.Host = "shop.example.test";
  e.URI = "/search?q=1%27";
  e.Action = std::move(action);
  e.Messages = std::move(messages);
  return e;
}

// The triage event of `e`, derived into storage reused from call to call.
TriageEvent& derived(const WAFEvent& e) {
  // One object serves the whole thread, so the returned reference shows the next event as soon as
  // this is called again. Callers pass it straight to noteWAF. The reuse also means that derive
  // must leave nothing over from the event before.
  thread_local TriageEvent t;
  t.derive(e);
  return t;
}

// The hash is worked out from the four texts here and stored beside them, which lets a test
// overwrite it to force two zones onto one code.
AccessZone zone(std::string_view server, std::string_view site, std::string_view location, std::string_view route,
                int64_t status, double requestTime) {
  return {server, site, location, route,
          zoneHash(hashText(server), hashText(site), hashText(location), hashText(route)), status, requestTime};
}

const AccessZone kZone = zone("shop.example.test", "shop", "shop-root", "shop-search", 403, 0.004);

TEST(WAFTriage, JoinsWhicheverLogComesFirst) {
  WAFTriage tr(100);
  // Access line first, then its WAF event; then a WAF event before its line.
  tr.noteAccess("aaa", kZone, at(0));
  tr.noteWAF(derived(wafEvent("aaa", {message("942100", "ARGS:q")})), at(1));
  tr.noteWAF(derived(wafEvent("bbb", {message("942100", "ARGS:q")}, "detected")), at(2));
  // The first event found its line waiting and joined at once; the second has no line yet.
  EXPECT_EQ(tr.counts().Pending, 1u);
  tr.noteAccess("bbb", kZone, at(3));
  const TriageCounts c = tr.counts();
  EXPECT_EQ(c.Joined, 2u);
  EXPECT_EQ(c.Unjoined, 0u);
  EXPECT_EQ(c.Pending, 0u);
  // Both events agree in rule, site, location and target, so they share a row although one was
  // blocked and the other only detected.
  ASSERT_EQ(tr.table().rows().size(), 1u);
  const TriageRow& r = tr.table().rows()[0];
  EXPECT_EQ(r.Site, "shop");
  EXPECT_EQ(r.Server, "shop.example.test");
  EXPECT_EQ(r.Location, "shop-root");
  EXPECT_EQ(r.PathPrefix, "/search");
  EXPECT_EQ(r.Count, 2u);
  EXPECT_EQ(r.Blocked, 1u);
  EXPECT_EQ(r.Detected, 1u);
  ASSERT_EQ(r.Samples.size(), 2u);
  EXPECT_EQ(r.Samples[0].RequestID, "aaa");
  // The status and time are those of kZone, and the path prefix above is the event's URI without
  // its query.
  EXPECT_EQ(r.Samples[0].Status, 403);
  EXPECT_DOUBLE_EQ(r.Samples[0].RequestTime, 0.004);
}

TEST(WAFTriage, UnjoinedAfterTheWindowUnderTheHostAndSiteFallsBackToServer) {
  WAFTriage tr(100);
  tr.noteWAF(derived(wafEvent("lonely", {message("942100", "ARGS:q")})), at(0));
  // The limit is inclusive: an event exactly kWindowSeconds old still waits, and one second more
  // gives it up.
  tr.expire(at(WAFTriage::kWindowSeconds));
  EXPECT_EQ(tr.counts().Pending, 1u);
  tr.expire(at(WAFTriage::kWindowSeconds + 1));
  EXPECT_EQ(tr.counts().Pending, 0u);
  EXPECT_EQ(tr.counts().Unjoined, 1u);
  // Its access line coming later starts a wait of its own and joins nothing.
  tr.noteAccess("lonely", kZone, at(WAFTriage::kWindowSeconds + 2));
  EXPECT_EQ(tr.counts().Joined, 0u);
  ASSERT_EQ(tr.table().rows().size(), 1u);
  // Without an access line there is no zone, so the event's own host stands in for the site, the
  // location stays empty and the sample's status is 0.
  EXPECT_EQ(tr.table().rows()[0].Site, "shop.example.test");
  EXPECT_EQ(tr.table().rows()[0].Location, "");
  EXPECT_EQ(tr.table().rows()[0].Samples[0].Status, 0);

  // A zone without a site ("-") names its row by its server.
  WAFTriage noSite(100);
  noSite.noteAccess("x", zone("api.example.test", "-", "api-root", "api-root", 200, 0), at(0));
  noSite.noteWAF(derived(wafEvent("x", {message("942100", "ARGS:q")})), at(0));
  EXPECT_EQ(noSite.table().rows()[0].Site, "api.example.test");
}

TEST(WAFTriage, ZonesPastTheBoundOrSharingAHashCodeShareTheOverflowZone) {
  // kMaxZones - 1, kMaxZones and kMaxZones + 1 distinct zones: the last
  // event's row names its own location while the zones fit, else __other__.
  for (size_t n : {WAFTriage::kMaxZones - 1, WAFTriage::kMaxZones, WAFTriage::kMaxZones + 1}) {
    SCOPED_TRACE(n);
    WAFTriage tr(10);
    std::vector<std::string> locations;
    for (size_t i = 0; i < n; ++i) locations.push_back("loc-" + std::to_string(i));
    for (size_t i = 0; i < n; ++i) {
      // The zones differ in location alone, and each has its own request id, so the event below
      // picks out the zone that was added last.
      tr.noteAccess("id" + std::to_string(i), zone("s", "site", locations[i], "r", 200, 0), at(0));
    }
    tr.noteWAF(derived(wafEvent("id" + std::to_string(n - 1), {message("942100", "ARGS:q")})), at(0));
    ASSERT_EQ(tr.table().rows().size(), 1u);
    const TriageRow& r = tr.table().rows()[0];
    EXPECT_EQ(r.Location, n <= WAFTriage::kMaxZones ? locations[n - 1] : std::string(kOverflowLabel));
  }
  // A second zone with the first one's hash code is not taken for it.
  WAFTriage tr(10);
  AccessZone a = zone("s", "site", "first", "r", 200, 0), b = zone("s", "site", "second", "r", 200, 0);
  // Forces the collision. The second zone must not be reported as "first"; it goes to the overflow
  // label, which loses detail but does not name a wrong location.
  b.hash = a.hash;
  tr.noteAccess("a", a, at(0));
  tr.noteAccess("b", b, at(0));
  tr.noteWAF(derived(wafEvent("b", {message("942100", "ARGS:q")})), at(0));
  EXPECT_EQ(tr.table().rows()[0].Location, std::string(kOverflowLabel));
}

TEST(WAFTriage, AccessSideKeepsAtMostTheWindowOfIDs) {
  // The oldest of kWindowIDs + 1 lines is forgotten; the second oldest still joins.
  WAFTriage tr(10);
  // The <= makes this kWindowIDs + 1 lines, one more than fit, which pushes out id0.
  for (size_t i = 0; i <= WAFTriage::kWindowIDs; ++i) tr.noteAccess("id" + std::to_string(i), kZone, at(0));
  tr.noteWAF(derived(wafEvent("id0", {message("942100", "ARGS:q")})), at(0));
  tr.noteWAF(derived(wafEvent("id1", {message("942100", "ARGS:q")})), at(0));
  EXPECT_EQ(tr.counts().Joined, 1u);
  EXPECT_EQ(tr.counts().Pending, 1u);
  // Past twice the window the id map is made again from the window: the
  // newest ids still join, the forgotten ones still do not.
  for (size_t i = 0; i < WAFTriage::kWindowIDs + 10; ++i) tr.noteAccess("more" + std::to_string(i), kZone, at(0));
  tr.noteWAF(derived(wafEvent("more" + std::to_string(WAFTriage::kWindowIDs + 9), {message("942100", "ARGS:q")})), at(0));
  tr.noteWAF(derived(wafEvent("more0", {message("942100", "ARGS:q")})), at(0));
  tr.noteWAF(derived(wafEvent("more10", {message("942100", "ARGS:q")})), at(0));
  // Joined are id1, the newest line and more10; id0 and more0 wait for lines that have been
  // forgotten.
  EXPECT_EQ(tr.counts().Joined, 3u);
  EXPECT_EQ(tr.counts().Pending, 2u);
}

TEST(WAFTriage, PendingEventsStayWithinTheirByteBudget) {
  // Events of about 40 KB each wait for lines that never come: the oldest
  // are counted unjoined once the waiting ones would pass the budget.
  WAFTriage tr(10);
  std::vector<RuleMessage> big;
  // Rule ids run from 942110 to 942173, all different, so the 64 matches are not merged as
  // duplicates.
  for (int i = 0; i < 64; ++i) big.push_back(message("9421" + std::to_string(10 + i), std::string(600, 't')));
  const size_t n = 400;
  for (size_t i = 0; i < n; ++i) tr.noteWAF(derived(wafEvent("w" + std::to_string(i), big)), at(0));
  const TriageCounts c = tr.counts();
  // An event pushed out for space moves from pending to unjoined, so the two still add up to the
  // events sent.
  EXPECT_EQ(c.Pending + c.Unjoined, n);
  EXPECT_GT(c.Unjoined, 0u);
  // Counts the target texts only, 64 * 600 = 38,400 bytes per event, and leaves out rule ids and
  // messages.
  EXPECT_LT(c.Pending * 64 * 600, WAFTriage::kPendingBytes);
  // The newest still joins.
  tr.noteAccess("w" + std::to_string(n - 1), kZone, at(1));
  // Room is made by giving up the oldest events, so the one sent last must still be waiting.
  EXPECT_EQ(tr.counts().Joined, 1u);
}

TEST(WAFTriage, MatchesAreDistinctSkipScoreRulesAndAreCappedPerEvent) {
  // Seven messages leave three matches: the repeated pair counts once, and the two anomaly score
  // rules and the message without a rule id are skipped.
  std::vector<RuleMessage> ms = {message("942100", "ARGS:q"), message("942100", "ARGS:q"),
                                 message("942100", "ARGS:id"), message("949110", "TX:ANOMALY_SCORE"),
                                 message("980130", "TX:INBOUND_ANOMALY_SCORE"), message("", "ARGS:q"),
                                 message("920350", "REQUEST_HEADERS:Host")};
  WAFTriage tr(100);
  tr.noteWAF(derived(wafEvent("", ms)), at(0));  // no id: counted unjoined at once
  EXPECT_EQ(tr.counts().Unjoined, 1u);
  std::map<std::string, uint64_t> rows;
  for (const TriageRow& r : tr.table().rows()) rows[r.RuleID + " " + r.Target] = r.Count;
  EXPECT_EQ(rows, (std::map<std::string, uint64_t>{
                      {"942100 ARGS:q", 1}, {"942100 ARGS:id", 1}, {"920350 REQUEST_HEADERS:Host", 1}}));

  for (size_t n : {TriageEvent::kMaxMatches - 1, TriageEvent::kMaxMatches, TriageEvent::kMaxMatches + 1}) {
    SCOPED_TRACE(n);
    std::vector<RuleMessage> many;
    for (size_t i = 0; i < n; ++i) many.push_back(message("942100", "ARGS:p" + std::to_string(i)));
    // A table of 1000 rows keeps the table's own limit out of play, so the cap per event decides
    // the number of rows.
    WAFTriage capped(1000);
    capped.noteWAF(derived(wafEvent("", many)), at(0));
    EXPECT_EQ(capped.table().rows().size(), std::min(n, TriageEvent::kMaxMatches));
    // Nothing is omitted up to the cap, and one match is at kMaxMatches + 1.
    EXPECT_EQ(capped.counts().MatchesOmitted, n - std::min(n, TriageEvent::kMaxMatches));
  }
}

TEST(WAFTriage, StoreJoinsRecordedLinesAndResetClears) {
  auto st = bareState();
  AccessEvent a;
  a.Schema = "palvex.quorvantil.access.v2";
  a.RequestID = "req-1";
  a.ServerName = "shop.example.test";
  a.Host = "shop.example.test";
  a.SiteName = "shop";
  a.LocationName = "shop-root";
  a.Status = 403;
  a.Method = "GET";
  st->RecordAccess(a);
  st->RecordWAFEvent(wafEvent("req-1", {message("942100", "ARGS:q")}));
  // std::pair takes both values by copy, so they stay usable after the callback has returned and
  // the store has been reset.
  auto rows = st->ReadTriage([](const WAFTriage& t) { return std::pair(t.counts(), t.table().rows()); });
  EXPECT_EQ(rows.first.Joined, 1u);
  ASSERT_EQ(rows.second.size(), 1u);
  EXPECT_EQ(rows.second[0].Site, "shop");
  EXPECT_EQ(rows.second[0].Location, "shop-root");
  st->ResetTelemetry(testing::testConfig());
  rows = st->ReadTriage([](const WAFTriage& t) { return std::pair(t.counts(), t.table().rows()); });
  // An emptied triage still reports its limits, so these three are filled in while the tallies
  // keep their defaults.
  TriageCounts empty;
  empty.Capacity = 1000;
  empty.WindowIDs = WAFTriage::kWindowIDs;
  empty.WindowSeconds = WAFTriage::kWindowSeconds;
  EXPECT_EQ(rows.first, empty);
  EXPECT_TRUE(rows.second.empty());
}

}  // namespace
}  // namespace qv
