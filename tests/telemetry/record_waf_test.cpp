/*
 * Feeds audit events to a telemetry store and checks both the counters and the recent events that
 * come out. Events are built by hand or parsed from a fixture, passed to RecordWAFEvent, then read
 * back through WAFSummary for the counts, WAFEvents for the stored entries with the newest first,
 * and Snapshot for the state of the audit log itself. Counts and stored entries are checked apart
 * because they may differ: an event cut down to the byte budget still adds all its messages to the
 * counts. Count maps pass through sorted before they are compared, so the order in which the store
 * lists labels does not matter.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ingest/waf_budget.h"
#include "support.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareState;
using testing::expectNewestAsFresh;
using testing::sorted;
using Counts = std::map<std::string, uint64_t>;

// Leaves the status code, score, messages and geo data at their defaults, so that a test sees
// counts from just the fields it sets itself.
WAFEvent wafEvent(bool interrupted, std::string action) {
  WAFEvent e;
  e.ID = "tx";
  e.ClientIP = "10.0.0.1";
  e.Interrupted = interrupted;
  e.Action = std::move(action);
  return e;
}

// An event is blocked when it was interrupted or when its action is exactly "blocked"; either one
// is enough. The match is case-sensitive, so "Blocked" without an interruption counts as detected.
// An event lands in one of the two counters and not in both, which the real log test relies on
// when it adds them up.
TEST(RecordWAF, BlockedOrDetected) {
  struct Case {
    bool interrupted;
    const char* action;
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{{false, "blocked", true},
                                         {true, "detected", true},
                                         {true, "", true},
                                         {false, "Blocked", false},
                                         {false, "detected", false},
                                         {false, "", false}}) {
    SCOPED_TRACE(std::string(c.action) + (c.interrupted ? " interrupted" : ""));
    auto st = bareState();
    st->RecordWAFEvent(wafEvent(c.interrupted, c.action));
    WAFSummary s = st->WAFSummary();
    EXPECT_EQ(s.TotalEvents, 1u);
    EXPECT_EQ(s.BlockedEvents, c.blocked ? 1u : 0u);
    EXPECT_EQ(s.DetectedEvents, c.blocked ? 0u : 1u);
    // An empty action adds no label at all, rather than a count under an empty key, although the
    // event still counts in the totals.
    if (std::string(c.action).empty()) {
      EXPECT_TRUE(s.ByAction.empty());
    } else {
      EXPECT_EQ(sorted(s.ByAction), (Counts{{c.action, 1}}));
    }
  }
}

TEST(RecordWAF, StatusAndAnomalyScore) {
  auto st = bareState();
  // A status or score of 0 means there is nothing to count: no label appears, and the histogram
  // does not take the zero as an observation.
  WAFEvent zero = wafEvent(false, "detected");
  zero.HTTPCode = 0;
  zero.AnomalyScore = 0;
  st->RecordWAFEvent(zero);
  WAFSummary s = st->WAFSummary();
  EXPECT_TRUE(s.ByStatus.empty());
  EXPECT_TRUE(s.ByAnomalyScore.empty());
  EXPECT_EQ(s.AnomalyScoreSum, 0u);
  EXPECT_EQ(s.AnomalyScoreHist.Count, 0u);

  WAFEvent seven = wafEvent(true, "blocked");
  seven.HTTPCode = 403;
  seven.AnomalyScore = 7;
  st->RecordWAFEvent(seven);
  // A negative score is skipped like zero. If it were added, the sum below would be 3 instead of 7
  // and the histogram would hold two observations.
  WAFEvent negative = wafEvent(false, "detected");
  negative.AnomalyScore = -4;
  st->RecordWAFEvent(negative);
  s = st->WAFSummary();
  EXPECT_EQ(sorted(s.ByStatus), (Counts{{"403", 1}}));
  EXPECT_EQ(sorted(s.ByAnomalyScore), (Counts{{"7", 1}}));
  EXPECT_EQ(s.AnomalyScoreSum, 7u);
  EXPECT_EQ(s.AnomalyScoreHist.Count, 1u);
  // Buckets are cumulative upper bounds. The score 7 is above 5, so the buckets up to "5" stay at
  // 0, while "10" and all the larger ones, "+Inf" included, count it once.
  std::map<std::string, uint64_t> want = {{"1", 0},  {"2", 0},  {"3", 0},  {"4", 0},   {"5", 0},   {"10", 1},
                                          {"20", 1}, {"30", 1}, {"50", 1}, {"100", 1}, {"+Inf", 1}};
  std::map<std::string, uint64_t> got(s.AnomalyScoreHist.Buckets.begin(), s.AnomalyScoreHist.Buckets.end());
  EXPECT_EQ(got, want);
}

TEST(RecordWAF, RulesMessagesTagsCategoriesSeverities) {
  auto st = bareState();
  WAFEvent e = wafEvent(true, "blocked");
  // Duplicates in the event's own ID list count again, and the empty ID is dropped. ByRule is fed
  // by this list and not by the messages: 942190 stands in a message alone and gets no count, and
  // the 942100 of the first message does not raise the 2 to 3.
  e.RuleIDs = {"942100", "", "942100", "949110"};
  e.Categories = {"sqli", "", "anomaly"};
  e.Severities = {"critical", ""};
  RuleMessage m1;
  m1.RuleID = "942100";
  m1.File = "/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf";
  m1.Tags = {"attack-sqli", "paranoia-level/2", "capec/1000/152/248/66", "OWASP_CRS"};
  RuleMessage m2;
  m2.RuleID = "942190";
  m2.Tags = {"attack-sqli", "", "Paranoia-Level/1"};
  RuleMessage m3;
  m3.File = "/etc/nginx/modsecurity.conf";
  e.Messages = {m1, m2, m3};
  st->RecordWAFEvent(e);
  WAFSummary s = st->WAFSummary();
  EXPECT_EQ(s.MessageMatches, 3u);
  EXPECT_EQ(sorted(s.ByRule), (Counts{{"942100", 2}, {"949110", 1}}));
  EXPECT_EQ(sorted(s.ByCategory), (Counts{{"anomaly", 1}, {"sqli", 1}}));
  EXPECT_EQ(sorted(s.BySeverity), (Counts{{"critical", 1}}));
  // The label is the file's base name without directory or extension, with its case kept. The
  // second message names no file, so three messages give two counts.
  EXPECT_EQ(sorted(s.ByRuleFile),
            (Counts{{"REQUEST-942-APPLICATION-ATTACK-SQLI", 1}, {"modsecurity", 1}}));
  // Tags are folded to lower case, and a capec path shrinks to its first part, which keeps the
  // number of labels small. A paranoia tag keeps its level here and also feeds ByParanoiaLevel,
  // whatever its case. The empty tag is skipped.
  EXPECT_EQ(sorted(s.ByTag), (Counts{{"attack-sqli", 2},
                                      {"paranoia-level/2", 1},
                                      {"paranoia-level/1", 1},
                                      {"capec", 1},
                                      {"owasp_crs", 1}}));
  EXPECT_EQ(sorted(s.ByParanoiaLevel), (Counts{{"1", 1}, {"2", 1}}));
}

// Every tag of an event with many messages counts under its own label,
// short tags and long ones alike, and so does every rule file.
TEST(RecordWAF, EveryTagOfManyMessagesCounts) {
  auto st = bareState();
  WAFEvent e = wafEvent(true, "blocked");
  Counts wantTags, wantLevels, wantFiles;
  for (int i = 0; i < 100; ++i) {
    RuleMessage m;
    m.File = "/rules/FILE-" + std::to_string(i) + ".conf";
    // The capital letters make the store fold both tags, one short and one of more than 40
    // characters, so the expected keys below are written in lower case. File names keep their
    // capitals.
    const std::string shortTag = "T" + std::to_string(i);
    const std::string longTag = "Attack-" + std::string(40, 'x') + "-" + std::to_string(i);
    // The levels cycle through 0 to 3, so the 100 messages give 25 counts for each level, and
    // level 0 is counted like the others.
    m.Tags = {shortTag, longTag, "paranoia-level/" + std::to_string(i % 4)};
    e.Messages.push_back(m);
    wantTags["t" + std::to_string(i)] += 1;
    wantTags["attack-" + std::string(40, 'x') + "-" + std::to_string(i)] += 1;
    wantTags["paranoia-level/" + std::to_string(i % 4)] += 1;
    wantLevels[std::to_string(i % 4)] += 1;
    wantFiles["FILE-" + std::to_string(i)] += 1;
  }
  st->RecordWAFEvent(e);
  WAFSummary s = st->WAFSummary();
  EXPECT_EQ(sorted(s.ByTag), wantTags);
  EXPECT_EQ(sorted(s.ByParanoiaLevel), wantLevels);
  EXPECT_EQ(sorted(s.ByRuleFile), wantFiles);
}

// A message-less event must leave the maps empty and not add blank labels.
TEST(RecordWAF, EventWithoutMessagesAddsNoRuleData) {
  auto st = bareState();
  st->RecordWAFEvent(wafEvent(false, "detected"));
  WAFSummary s = st->WAFSummary();
  EXPECT_EQ(s.MessageMatches, 0u);
  EXPECT_TRUE(s.ByRuleFile.empty());
  EXPECT_TRUE(s.ByTag.empty());
  EXPECT_TRUE(s.ByParanoiaLevel.empty());
  EXPECT_TRUE(s.ByRule.empty());
}

TEST(RecordWAF, GeoRecordReplacedByLookup) {
  Config cfg = testing::testConfig();
  auto st = NewState(cfg);
  WAFEvent e = wafEvent(false, "detected");
  e.ClientIP = "203.0.113.200";
  e.Geo.CountryCode = "XX";  // whatever the parser left is replaced
  st->RecordWAFEvent(e);
  WAFEvent local = wafEvent(false, "detected");
  local.ClientIP = "127.0.0.1";
  st->RecordWAFEvent(local);
  auto events = st->WAFEvents(10, "", "", "");
  ASSERT_EQ(events.size(), 2u);
  // The list is newest first, so index 1 is the event recorded first. Its "XX" has given way to
  // the country found for the address.
  EXPECT_EQ(events[1].Geo.CountryCode, "US");
  EXPECT_EQ(events[1].Geo.Org, "Quote \"Test\" Org");
  EXPECT_EQ(events[0].Geo.NetworkType, "loopback");
  WAFSummary s = st->WAFSummary();
  // The loopback address has no country and is counted under its network type instead; it adds
  // nothing to the ASN and region maps. Country and region labels are lower case, while the stored
  // event keeps "US".
  EXPECT_EQ(sorted(s.ByCountry), (Counts{{"loopback", 1}, {"us", 1}}));
  EXPECT_EQ(sorted(s.ByASN), (Counts{{"64499", 1}}));
  EXPECT_EQ(sorted(s.ByRegion), (Counts{{"il", 1}}));
}

TEST(RecordWAF, WithoutResolverGeoIsUnknown) {
  auto st = bareState();
  WAFEvent e = wafEvent(false, "detected");
  // Without a resolver the country set by the caller is not kept either: the record is overwritten
  // with the unknown one, so a stored event does not carry geo data the store did not look up.
  e.Geo.CountryCode = "US";
  st->RecordWAFEvent(e);
  auto events = st->WAFEvents(1, "", "", "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Geo, (GeoInfo{"unknown", "", "", "", "", "", "unknown"}));
  EXPECT_EQ(sorted(st->WAFSummary().ByNetwork), (Counts{{"unknown", 1}}));
}

TEST(RecordWAF, ListKeepsWholeEventWithRawLine) {
  // With room for two, the third event pushes out tx1. The raw line stays in the stored event for
  // use inside the program, but encoding the event writes neither a raw field nor its text.
  auto st = bareState(2);
  for (int i = 1; i <= 3; ++i) {
    WAFEvent e = wafEvent(false, "detected");
    e.ID = "tx" + std::to_string(i);
    e.Raw = "{\"raw\":" + std::to_string(i) + "}";
    st->RecordWAFEvent(e);
  }
  auto events = st->WAFEvents(10, "", "", "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, "tx3");
  EXPECT_EQ(events[1].ID, "tx2");
  EXPECT_EQ(events[0].Raw, "{\"raw\":3}");
  EXPECT_EQ(json::encode(events[0]).find("raw"), std::string::npos);
}

// An event far over the budget is counted whole but kept cut down, with
// what it left out said; the budget's neighbours keep one message less or not.
TEST(RecordWAF, OverBudgetEventCountedWholeKeptFitted) {
  WAFEvent big = wafEvent(true, "blocked");
  big.MessagesOmitted = 3;  // left out by the line cut before
  big.AnomalyScore = 25;
  for (int i = 0; i < 4000; ++i) {
    RuleMessage m;
    // Rule IDs cycle through ten values of six digits, so all messages have the same size. The
    // budget arithmetic below needs that.
    m.RuleID = std::to_string(942100 + i % 10);
    m.Severity = "critical";
    m.File = "/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf";
    m.Message = "SQL Injection Attack";
    m.Data = std::string(200, 'd');
    m.Tags = {"attack-sqli", "paranoia-level/2"};
    big.Messages.push_back(m);
    if (i < 10) big.RuleIDs.push_back(m.RuleID);
  }
  big.Categories = {"sqli"};
  big.Severities = {"critical"};
  big.Raw = std::string(2 << 20, 'r');
  big.Geo = GeoInfo{"unknown", "", "", "", "", "", "unknown"};  // as a store without a resolver sets it

  // Finds the exact budget at which ten messages fit: the event without messages and raw line,
  // plus ten times the size of one message. The sum is right only while wafEventBytes adds up by
  // message and a default event costs nothing by itself.
  WAFEvent noMessages = big;
  noMessages.Messages.clear();
  noMessages.Raw.clear();
  WAFEvent one;
  one.Messages = {big.Messages[0]};
  const size_t tenMessages = wafEventBytes(noMessages) + 10 * wafEventBytes(one);
  // A store with the largest possible budget keeps the event untouched and supplies the reference
  // counts for the cut ones.
  Config unbounded = testing::testConfig();
  unbounded.WAFMaxEventBytes = INT64_MAX;
  State whole(unbounded, nullptr);
  whole.RecordWAFEvent(big);
  const WAFSummary want = whole.WAFSummary();
  EXPECT_EQ(whole.WAFEvents(1, "", "", "")[0], big);

  // One byte under the computed size must cost one message, while the exact size and one byte over
  // must both keep ten.
  for (size_t budget : {tenMessages - 1, tenMessages, tenMessages + 1, size_t{65536}}) {
    SCOPED_TRACE(budget);
    Config cfg = testing::testConfig();
    cfg.WAFMaxEventBytes = static_cast<int64_t>(budget);
    State st(cfg, nullptr);
    st.RecordWAFEvent(big);
    const WAFSummary s = st.WAFSummary();
    EXPECT_EQ(s.MessageMatches, 4000u);
    for (const auto& [got, all] : {std::pair{&s.ByRule, &want.ByRule}, {&s.ByTag, &want.ByTag},
                                   {&s.ByParanoiaLevel, &want.ByParanoiaLevel}, {&s.ByRuleFile, &want.ByRuleFile},
                                   {&s.ByCategory, &want.ByCategory}, {&s.BySeverity, &want.BySeverity},
                                   {&s.ByAnomalyScore, &want.ByAnomalyScore}}) {
      EXPECT_EQ(sorted(*got), sorted(*all));
    }
    EXPECT_EQ(countOf(s.ByTag, "attack-sqli"), 4000u);

    auto kept = st.WAFEvents(1, "", "", "942105");
    ASSERT_EQ(kept.size(), 1u);
    // For the largest budget the number of messages is not worked out in advance; the checks that
    // follow still tie it to the omitted count and the size limit.
    const size_t n = budget == tenMessages - 1 ? 9 : budget < 65536 ? 10 : kept[0].Messages.size();
    EXPECT_EQ(kept[0].Messages.size(), n);
    EXPECT_GT(n, 0u);
    // The omissions made by the parser and by the store add up. With 9 messages kept this is 3 +
    // 4000 - 9 = 3994.
    EXPECT_EQ(kept[0].MessagesOmitted, 3 + 4000 - n);
    EXPECT_LE(wafEventBytes(kept[0]), budget);
    // The raw line alone is 2 MiB, above all the budgets here, so it is dropped and its length
    // recorded.
    EXPECT_EQ(kept[0].Raw, "");
    EXPECT_EQ(kept[0].RawBytesOmitted, big.Raw.size());
    EXPECT_LT(json::encode(kept[0]).size(), budget);
    // The audit log's status counts only what the line cut left out.
    StatusResponse r = st.Snapshot("v", "b", testing::testConfig());
    EXPECT_EQ(r.Logs.at("modsecurity_audit").MessagesOmitted, 3u);
  }
}

TEST(RecordWAF, AuditParseErrors) {
  auto st = bareState();
  st->RecordAuditParseError(Error::make("missing transaction object"));
  StatusResponse r = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(r.Logs.at("modsecurity_audit").ParseErrors, 1u);
  EXPECT_EQ(r.Logs.at("modsecurity_audit").LastError, "missing transaction object");
  EXPECT_EQ(r.Logs.at("access").ParseErrors, 0u);
  // A good event after a parse error clears the log's last error. The failed line itself was not
  // counted as an event, so Events is 1.
  st->RecordWAFEvent(wafEvent(false, "detected"));
  r = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(r.Logs.at("modsecurity_audit").LastError, "");
  EXPECT_EQ(r.Logs.at("modsecurity_audit").Events, 1u);
  EXPECT_FALSE(r.Logs.at("modsecurity_audit").LastEventAt.isZero());
  EXPECT_EQ(r.WAF.LastEventAt, r.Logs.at("modsecurity_audit").LastEventAt);
}

// The real audit log: every line parses and the counters agree with each other.
TEST(RecordWAF, RealAuditLogInvariants) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  ASSERT_TRUE(in.good());
  auto st = bareState();
  std::string line;
  uint64_t lines = 0, messages = 0, interruptedOrBlocked = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto [ev, err] = ParseWAFAuditLine(line);
    ASSERT_TRUE(err.ok()) << err.message();
    ++lines;
    messages += ev.Messages.size();
    // Repeats the store's blocking rule on the parsed event, giving a count that does not come
    // from the store. It has to run before the event is moved away below.
    if (ev.Interrupted || ev.Action == "blocked") ++interruptedOrBlocked;
    st->RecordWAFEvent(std::move(ev));
  }
  WAFSummary s = st->WAFSummary();
  EXPECT_EQ(lines, 23u);
  EXPECT_EQ(s.TotalEvents, lines);
  EXPECT_EQ(s.BlockedEvents + s.DetectedEvents, s.TotalEvents);
  EXPECT_EQ(s.BlockedEvents, interruptedOrBlocked);
  EXPECT_EQ(s.MessageMatches, messages);
  // The "+Inf" bucket takes in all observations, so it must equal the histogram's count.
  EXPECT_EQ(s.AnomalyScoreHist.Buckets.get("+Inf"), s.AnomalyScoreHist.Count);
  uint64_t byAction = 0;
  for (const auto& [k, v] : s.ByAction) byAction += v;
  // Holds because each line of the fixture carries an action; an event with an empty one would be
  // missing from ByAction.
  EXPECT_EQ(byAction, s.TotalEvents);
  EXPECT_GT(countOf(s.ByCategory, "sqli"), 0u);
}

// Recording through one reused event with a full recent list, whose dropped
// entries come back to the caller: every stored event equals what a fresh
// store keeps of the same event, and the counts match a by-value recording.
TEST(RecordWAF, ReusedEventLeaksNothingBetweenEntries) {
  WAFEvent rich = wafEvent(true, "blocked");
  rich.URI = std::string(300, 'u');
  rich.Raw = std::string(500, 'r');
  rich.RuleIDs = {"942100", "949110"};
  rich.Categories = {"sqli", "anomaly"};
  rich.Severities = {"critical"};
  rich.AnomalyScore = 5;
  RuleMessage m;
  m.RuleID = "942100";
  m.File = "/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf";
  m.Tags = {"Attack-SQLi", "paranoia-level/2", "capec/1000/152/248/66"};
  rich.Messages = {m, m};
  WAFEvent bare = wafEvent(false, "detected");
  bare.ClientIP = "";
  // Rich and bare events alternate so that a field left over from a rich one would show up in the
  // bare one after it. Six events in a list of two also make the store drop entries, which is when
  // old contents can come back into the reused slot.
  const std::vector<WAFEvent> events = {rich, bare, rich, bare, bare, rich};

  auto reused = bareState(2);
  auto byValue = bareState(2);
  expectNewestAsFresh(
      events, *reused,
      [&](WAFEvent& slot, const WAFEvent& e) {
        // The same event goes to both stores, through the reused slot here and by value in the
        // next call, so their summaries can be compared at the end.
        reused->RecordWAFEventFrom(slot);
        byValue->RecordWAFEvent(e);
      },
      [](State& st, const WAFEvent& e) { st.RecordWAFEvent(e); },
      [](State& st) { return st.WAFEvents(1, "", "", ""); });
  WAFSummary a = reused->WAFSummary(), b = byValue->WAFSummary();
  EXPECT_EQ(sorted(a.ByTag), sorted(b.ByTag));
  // Three rich events with two identical messages each give 6 for every label.
  EXPECT_EQ(sorted(a.ByTag), (Counts{{"attack-sqli", 6}, {"paranoia-level/2", 6}, {"capec", 6}}));
  EXPECT_EQ(sorted(a.ByParanoiaLevel), (Counts{{"2", 6}}));
  EXPECT_EQ(sorted(a.ByRuleFile), (Counts{{"REQUEST-942-APPLICATION-ATTACK-SQLI", 6}}));
}

}  // namespace
}  // namespace qv
