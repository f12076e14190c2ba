/*
 * Checks the read side of the telemetry store: events are recorded into a fresh State, then read
 * back through the status snapshot, the recent lists, the top lists and the risk summary. Each
 * test or table case builds its own store, so counts from one case can't reach the next. Most
 * stores come from bareState, which has no geo resolver; where it gets a number, that number sets
 * how many recent events are kept. The tables pin down the argument rules: which limits fall back
 * to a default, which filters ignore case, and which breakdown answers an unknown field name.
 */
#include <gtest/gtest.h>

#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareEvent;
using testing::bareState;
using testing::testConfig;

// Starts from bareEvent, so only the three arguments set the event apart. The id serves as a
// marker that the tests read back to see which samples came out and in what order.
AccessEvent eventWith(const char* method, int64_t status, const char* id) {
  AccessEvent e = bareEvent(status);
  e.Method = method;
  e.RequestID = id;
  return e;
}

// Reduces samples to their request ids, so a single comparison checks the selection, the number
// and the order of the results.
std::vector<std::string> ids(const std::vector<AccessSample>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.RequestID);
  return out;
}

// Health is "healthy" only if nginx is up, neither log has had a parse error, and the exporter is
// running or disabled. Each degraded case breaks just one of these conditions, so a failing case
// points to the condition that was lost. A new store starts as degraded because nginx has not been
// reported up yet.
TEST(Queries, HealthWord) {
  struct Case {
    const char* name;
    bool nginxUp;
    bool exporterEnabled;
    bool exporterRunning;
    bool accessError;
    bool auditError;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"new store", false, true, false, false, false, "degraded"},
           {"all fine", true, true, true, false, false, "healthy"},
           {"exporter disabled, not running", true, false, false, false, false, "healthy"},
           {"exporter enabled, not running", true, true, false, false, false, "degraded"},
           {"access parse error", true, false, false, true, false, "degraded"},
           {"audit parse error", true, false, false, false, true, "degraded"},
       }) {
    SCOPED_TRACE(c.name);
    auto st = bareState();
    Config cfg = testConfig();
    // The config and the exporter status get the same enabled flag, so these cases don't show
    // which of the two decides the health word.
    cfg.ExporterEnabled = c.exporterEnabled;
    NginxStubStatus n;
    n.Up = c.nginxUp;
    st->SetNginxStatus(n);
    ExporterStatus x;
    x.Enabled = c.exporterEnabled;
    x.Running = c.exporterRunning;
    st->SetExporterStatus(x);
    if (c.accessError) st->RecordAccessParseError(Error::make("bad"));
    // An Error without a message must still degrade health: the recorded parse error counts, not
    // its text.
    if (c.auditError) st->RecordAuditParseError(Error());
    EXPECT_EQ(st->Snapshot("0.7.0", "b", cfg).Health, c.want);
  }
}

// Version and build come back as passed in, paths come from the config, and the start time comes
// from the store. Both logs are listed even though nothing has been recorded.
TEST(Queries, SnapshotFieldsFromArgumentsAndStore) {
  auto st = bareState();
  Config cfg = testConfig();
  StatusResponse r = st->Snapshot("0.7.0", "1.palvexd13", cfg);
  EXPECT_EQ(r.Product, "Palvex Quorvantil Agent");
  EXPECT_EQ(r.Version, "0.7.0");
  EXPECT_EQ(r.Build, "1.palvexd13");
  EXPECT_EQ(r.Started, st->Started());
  EXPECT_EQ(r.Uptime, "0s");
  EXPECT_EQ(r.Config, "/etc/quorvantil/test.yaml");
  EXPECT_EQ(r.Paths, (std::map<std::string, std::string>{{"access_log", "/var/log/test/access.jsonl"},
                                                         {"audit_log", "/var/log/test/audit.log"},
                                                         {"generated_dir", "/var/lib/test/generated"},
                                                         {"snapshots_dir", "/var/lib/test/snapshots"},
                                                         {"state_dir", "/var/lib/test/state"}}));
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs.at("access").Path, "/var/log/test/access.jsonl");
  EXPECT_EQ(r.Logs.at("modsecurity_audit").Path, "/var/log/test/audit.log");
  EXPECT_TRUE(r.Upstreams.empty());
  // Without a resolver the geo summary is all zero.
  EXPECT_FALSE(r.Geo.Enabled);
  EXPECT_EQ(r.Geo.Lookups, 0u);
  // An empty upstream list must be written as an empty array, not left out or written as null. The
  // space after the colon ties this check to the spacing of json::encode.
  EXPECT_NE(json::encode(r).find("\"upstreams\": []"), std::string::npos);
}

// NewState builds the store from the config, and with it the geo settings that bareState lacks. No
// event is recorded, so the country counts stay empty although geo is enabled.
TEST(Queries, SnapshotGeoFromResolverSettings) {
  Config cfg = testConfig();
  auto st = NewState(cfg);
  GeoSummary g = st->Snapshot("v", "b", cfg).Geo;
  EXPECT_TRUE(g.Enabled);
  EXPECT_EQ(g.Database, cfg.GeoIPDatabasePath);
  EXPECT_EQ(g.ASNDatabase, cfg.GeoIPASNDatabasePath);
  EXPECT_EQ(g.LookupBinary, "/usr/bin/mmdblookup");
  EXPECT_TRUE(g.ByCountry.empty());
}

// A limit outside the accepted range falls back to 100 and is not clamped: with 140 events in a
// store that keeps 150, a limit of 151 gives 100 samples while 150 gives all 140.
TEST(Queries, AccessEventsLimitRule) {
  auto st = bareState(150);
  for (int i = 0; i < 140; ++i) st->RecordAccess(eventWith("GET", 200, std::to_string(i).c_str()));
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const auto& c : std::vector<Case>{{0, 100}, {-5, 100}, {151, 100}, {150, 140}, {3, 3}, {1, 1}}) {
    SCOPED_TRACE(c.limit);
    auto got = st->AccessEvents(c.limit, "", "", "");
    EXPECT_EQ(got.size(), c.want);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].RequestID, "139");  // newest first
  }
  EXPECT_EQ(ids(st->AccessEvents(3, "", "", "")), (std::vector<std::string>{"139", "138", "137"}));
}

// The three filters must all match, and an empty one matches everything. The method goes through
// the same folding as the recorded label, so "post" finds both "post" and "POST", and "FOO" finds
// PROPFIND because both end up under one label for unlisted methods. The status class is compared
// exactly, so "4XX" finds nothing.
TEST(Queries, AccessEventsFilters) {
  auto st = bareState();
  st->RecordAccess(eventWith("GET", 200, "a"));
  st->RecordAccess(eventWith("post", 201, "b"));
  st->RecordAccess(eventWith("PROPFIND", 404, "c"));
  st->RecordAccess(eventWith("POST", 500, "d"));
  st->RecordAccess(eventWith("GET", 404, "e"));
  struct Case {
    const char* method;
    const char* klass;
    const char* status;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"post", "", "", {"d", "b"}},
           {"FOO", "", "", {"c"}},
           {"", "4xx", "", {"e", "c"}},
           {"", "4XX", "", {}},
           {"", "", "404", {"e", "c"}},
           {"", "5xx", "404", {}},
           {"get", "4xx", "404", {"e"}},
           {"", "", "", {"e", "d", "c", "b", "a"}},
       }) {
    SCOPED_TRACE(std::string(c.method) + "/" + c.klass + "/" + c.status);
    EXPECT_EQ(ids(st->AccessEvents(10, c.method, c.klass, c.status)), c.want);
  }
  // The limit counts matching samples.
  EXPECT_EQ(ids(st->AccessEvents(1, "", "4xx", "")), (std::vector<std::string>{"e"}));
}

// Action, category and rule are compared exactly, so "Detected" finds nothing. An event matches if
// its category or rule list contains the wanted value: w1 is found by "949110", its second rule.
// The store keeps three events, so the fourth add drops "old", and "xss" then has no match.
TEST(Queries, WAFEventsFilters) {
  auto st = bareState(3);
  auto add = [&](const char* id, const char* action, std::vector<std::string> cats, std::vector<std::string> rules) {
    WAFEvent e;
    e.ID = id;
    e.Action = action;
    e.Categories = std::move(cats);
    e.RuleIDs = std::move(rules);
    st->RecordWAFEvent(e);
  };
  add("old", "blocked", {"xss"}, {"941100"});  // pushed out by the three below
  add("w1", "blocked", {"sqli", "anomaly"}, {"942100", "949110"});
  add("w2", "detected", {"sqli"}, {"942190"});
  add("w3", "detected", {"protocol"}, {"920350"});
  auto idsOf = [](const std::vector<WAFEvent>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.ID);
    return out;
  };
  struct Case {
    const char* action;
    const char* category;
    const char* rule;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "", {"w3", "w2", "w1"}},
           {"detected", "", "", {"w3", "w2"}},
           {"Detected", "", "", {}},
           {"", "sqli", "", {"w2", "w1"}},
           {"", "xss", "", {}},
           {"", "", "949110", {"w1"}},
           {"blocked", "sqli", "942100", {"w1"}},
       }) {
    SCOPED_TRACE(std::string(c.action) + "/" + c.category + "/" + c.rule);
    EXPECT_EQ(idsOf(st->WAFEvents(0, c.action, c.category, c.rule)), c.want);
  }
}

// The 150 events have statuses 200 to 349, once each, so the status list is all ties and "200"
// leads by key order. Limits 0 and 101 fall back to 20, while 100 is still accepted. An unknown
// field name, including "Method" with a capital, is answered with status classes: 100 events in
// 2xx and 50 in 3xx, hence two items.
TEST(Queries, TopHTTPFieldsAndLimits) {
  auto st = bareState();
  for (int i = 0; i < 150; ++i) {
    AccessEvent e = bareEvent(200 + i);
    e.Method = i % 3 == 0 ? "POST" : "GET";
    e.SSLProtocol = "TLSv1.2";
    st->RecordAccess(e);
  }
  struct Case {
    const char* field;
    int64_t limit;
    size_t size;
    std::string firstKey;
  };
  for (const auto& c : std::vector<Case>{{"status", 0, 20, "200"},
                                         {"status", 101, 20, "200"},
                                         {"status", 100, 100, "200"},
                                         {"status", 5, 5, "200"},
                                         {"method", 10, 2, "GET"},
                                         {"ssl_protocol", 10, 1, "TLSV1_2"},
                                         {"tls_protocol", 10, 1, "TLSV1_2"},
                                         {"bogus", 10, 2, "2xx"},
                                         {"", 10, 2, "2xx"},
                                         {"Method", 10, 2, "2xx"},
                                         {"asn", 10, 0, ""}}) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.limit));
    auto top = st->TopHTTP(c.field, c.limit);
    EXPECT_EQ(top.size(), c.size);
    // The "asn" case returns an empty list, since bareState has no resolver, and reading its first
    // item would be out of bounds.
    if (!top.empty()) {
      EXPECT_EQ(top[0].Key, c.firstKey);
    }
  }
  auto method = st->TopHTTP("method", 10);
  EXPECT_EQ(method, (std::vector<TopItem>{{"GET", 100}, {"POST", 50}}));
}

// Higher counts come first and equal counts are ordered by raw bytes, which puts "B" before "a".
// Here a limit of 0 means no limit, unlike in TopHTTP, where it selects the default of 20.
TEST(Queries, TopItemsOrderTiesByKeyBytes) {
  CountMap m = {{"b", 2}, {"a", 2}, {"B", 2}, {"z", 5}, {"c", 1}};
  EXPECT_EQ(topItems(m, 0), (std::vector<TopItem>{{"z", 5}, {"B", 2}, {"a", 2}, {"b", 2}, {"c", 1}}));
  EXPECT_EQ(topItems(m, 2), (std::vector<TopItem>{{"z", 5}, {"B", 2}}));
  EXPECT_EQ(topItems(m, 10).size(), 5u);
  EXPECT_TRUE(topItems(CountMap{}, 5).empty());
}

TEST(Queries, TopWAFFields) {
  auto st = bareState();
  WAFEvent e;
  e.Action = "blocked";
  e.HTTPCode = 403;
  e.RuleIDs = {"942100", "949110"};
  e.Categories = {"sqli"};
  e.AnomalyScore = 5;
  st->RecordWAFEvent(e);
  st->RecordWAFEvent(e);
  // Only the third event loses rule 949110, so the totals become 3 for 942100 and 2 for 949110.
  e.RuleIDs = {"942100"};
  st->RecordWAFEvent(e);
  EXPECT_EQ(st->TopWAF("rule", 0), (std::vector<TopItem>{{"942100", 3}, {"949110", 2}}));
  // A field name that isn't known, or is empty, falls back to the rule breakdown.
  EXPECT_EQ(st->TopWAF("anything", 0), st->TopWAF("rule_id", 0));
  EXPECT_EQ(st->TopWAF("", 1), (std::vector<TopItem>{{"942100", 3}}));
  EXPECT_EQ(st->TopWAF("category", 0), (std::vector<TopItem>{{"sqli", 3}}));
  EXPECT_EQ(st->TopWAF("status", 0), (std::vector<TopItem>{{"403", 3}}));
  EXPECT_EQ(st->TopWAF("anomaly_score", 0), (std::vector<TopItem>{{"5", 3}}));
  EXPECT_EQ(st->TopWAF("network", 0), (std::vector<TopItem>{{"unknown", 3}}));
}

// In the "73" case, 80 errors in 1000 requests give 0.08, 3 blocked of 10 WAF events give 0.3, and
// 10 WAF events per 1000 requests give 0.01. With no events at all, every ratio must be 0 and not
// the result of a division by zero.
TEST(Queries, RiskSummaryExamples) {
  struct Case {
    const char* name;
    uint64_t access;
    uint64_t errors;
    uint64_t waf;
    uint64_t blocked;
    int64_t scorePerEvent;  // anomaly score of each WAF event
    RiskSummary want;
  };
  std::vector<Case> cases = {
      {"new store", 0, 0, 0, 0, 0, {0, 0, 0, 0, {}}},
      {"73", 1000, 80, 10, 3, 10, {73, 0.08, 0.3, 0.01, {}}},
      {"capped at 100", 2, 1, 30, 1, 2, {100, 0.5, 1.0 / 30, 15, {}}},
      {"error ratio at threshold adds nothing", 100, 5, 0, 0, 0, {0, 0.05, 0, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = bareState();
    for (uint64_t i = 0; i < c.access; ++i) st->RecordAccess(bareEvent(i < c.errors ? 500 : 200));
    for (uint64_t i = 0; i < c.waf; ++i) {
      WAFEvent e;
      e.Action = i < c.blocked ? "blocked" : "detected";
      e.AnomalyScore = c.scorePerEvent;
      st->RecordWAFEvent(e);
    }
    RiskSummary r = st->RiskSummary();
    EXPECT_DOUBLE_EQ(r.RiskScore, c.want.RiskScore);
    EXPECT_DOUBLE_EQ(r.HTTPErrorRatio, c.want.HTTPErrorRatio);
    EXPECT_DOUBLE_EQ(r.WAFBlockedRatio, c.want.WAFBlockedRatio);
    EXPECT_DOUBLE_EQ(r.WAFEventsPerHTTPEvent, c.want.WAFEventsPerHTTPEvent);
    // The WAF events carry no categories, so even a score of 100 comes with no signals.
    EXPECT_TRUE(r.Signals.empty());
  }
  EXPECT_EQ(json::encodeCompact(bareState()->RiskSummary()),
            R"({"risk_score":0,"http_error_ratio":0,"waf_blocked_ratio":0,"waf_events_per_http_event":0,"signals":[]})");
}

// Signals follow a fixed order, not the order of the event's categories, and "protocol" raises
// none.
TEST(Queries, RiskSignalsInFixedOrder) {
  auto st = bareState();
  WAFEvent e;
  e.Action = "detected";
  e.Categories = {"scanner", "protocol", "xss", "sqli"};
  st->RecordWAFEvent(e);
  EXPECT_EQ(st->RiskSummary().Signals, (std::vector<std::string>{"sqli", "xss", "scanner"}));
}

// Results are changed and then read again: if a read handed out shared storage, the 999 counts or
// the changed URI would show up in the second read.
TEST(Queries, ReadsReturnCopies) {
  auto st = bareState();
  st->RecordAccess(testing::fullEvent());
  AccessSummary s = st->HTTPSummary();
  s.ByMethod["GET"] = 999;
  s.RequestTime.Buckets["+Inf"] = 999;
  auto samples = st->AccessEvents(1, "", "", "");
  samples[0].URI = "changed";
  AccessSummary again = st->HTTPSummary();
  EXPECT_EQ(countOf(again.ByMethod, "GET"), 1u);
  EXPECT_EQ(again.RequestTime.Buckets.get("+Inf"), 1u);
  EXPECT_EQ(st->AccessEvents(1, "", "", "")[0].URI, "/cart");
}

}  // namespace
}  // namespace qv
