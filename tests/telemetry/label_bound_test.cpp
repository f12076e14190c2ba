// The label bounds of the store: every breakdown map of the access and WAF
// summaries and every series family keeps at most its bound of distinct
// labels (first key parts for a family), and counts the rest under
// kOverflowLabel without losing an event.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "support.h"
#include "telemetry/label_bound.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::fullEvent;
using testing::sorted;
using testing::testConfig;
using Counts = std::map<std::string, uint64_t>;

// Settings with the two bounds and the test GeoIP databases read in-process.
Config boundConfig(int64_t labels, int64_t series) {
  Config c = testConfig();
  c.GeoIPReader = "library";
  // 0 means no bound for either setting, which the tests use for their reference stores.
  c.MaxLabelValues = labels;
  c.MaxSeriesValues = series;
  return c;
}

// The first argument bounds the breakdown maps, the second the series families, so a test can
// limit one and leave the other open.
std::shared_ptr<State> boundState(int64_t labels, int64_t series) { return NewState(boundConfig(labels, series)); }

uint64_t sum(const CountMap& m) {
  uint64_t n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

// Events counted past the bound of map `breakdown` of log `log`; 0 when it never overflowed.
uint64_t overflowOf(const State& st, std::string_view log, std::string_view breakdown) {
  for (const LabelOverflow& o : st.Metrics().Overflows)
    if (o.Log == log && o.Breakdown == breakdown) return o.Events;
  return 0;
}

// The order in which a case's events arrive: each of the first `distinct`
// variants once, then the first and the last again (labels already held,
// or already overflowed, count again).
std::vector<size_t> arrivals(size_t distinct) {
  // Three variants give the order 0, 1, 2, 0, 2, and one variant gives 0, 0, 0. The argument must
  // be at least 1, because distinct - 1 would wrap around for 0.
  std::vector<size_t> order(distinct);
  std::iota(order.begin(), order.end(), 0);
  order.push_back(0);
  order.push_back(distinct - 1);
  return order;
}

// What a map with bound `bound` holds after `order`, given the label of each variant.
Counts expectedCounts(const std::vector<std::string>& labelOf, const std::vector<size_t>& order, size_t bound) {
  Counts want;
  for (size_t v : order) {
    const std::string& l = labelOf[v];
    // A label gets its own entry if there is no bound, if it is held already, or while fewer than
    // bound labels are held, not counting the overflow entry. With labels a, b and c, bound 2 and
    // the order 0, 1, 2, 0, 2, the result is a = 2, b = 1 and 2 under kOverflowLabel.
    if (bound == 0 || want.count(l) || want.size() - want.count(std::string(kOverflowLabel)) < bound) {
      want[l] += 1;
    } else {
      want[std::string(kOverflowLabel)] += 1;
    }
  }
  return want;
}

// ---- access breakdowns ------------------------------------------------------

struct AccessCase {
  const char* breakdown;  // the JSON key
  // A pointer to the member, so one test body can read whichever map a case names.
  CountMap AccessSummary::*map;
  std::function<void(AccessEvent&, size_t)> vary;  // makes variant 0, 1 or 2 of the label
};

const std::vector<AccessCase>& accessCases() {
  // Static arrays can be used in the lambdas below without being captured.
  static const char* kAddrs[] = {"203.0.113.7", "198.51.100.20", "2001:db8::5"};  // three countries, regions, ASNs
  static const char* kNets[] = {"203.0.113.7", "10.1.2.3", "127.0.0.1"};         // public, private, loopback
  // The geo breakdowns have no field of their own on the event; they are varied through the client
  // address, which the store looks up. The index must stay below 3, since several lambdas use it
  // on lists of three.
  static const std::vector<AccessCase> cases = {
      {"by_status", &AccessSummary::ByStatus, [](AccessEvent& e, size_t i) { e.Status = 200 + int64_t(i); }},
      {"by_status_class", &AccessSummary::ByStatusClass, [](AccessEvent& e, size_t i) { e.Status = 200 + 100 * int64_t(i); }},
      {"by_method", &AccessSummary::ByMethod, [](AccessEvent& e, size_t i) { e.Method = std::vector<std::string>{"GET", "PUT", "POST"}[i]; }},
      {"by_server", &AccessSummary::ByServer, [](AccessEvent& e, size_t i) { e.ServerName = "s" + std::to_string(i); }},
      {"by_host", &AccessSummary::ByHost, [](AccessEvent& e, size_t i) { e.Host = "h" + std::to_string(i) + ".test"; }},
      {"by_scheme", &AccessSummary::ByScheme, [](AccessEvent& e, size_t i) { e.Scheme = std::vector<std::string>{"http", "https", "gopher"}[i]; }},
      {"by_protocol", &AccessSummary::ByProtocol, [](AccessEvent& e, size_t i) { e.Protocol = std::vector<std::string>{"HTTP/1.0", "HTTP/1.1", "HTTP/2.0"}[i]; }},
      {"by_tls_protocol", &AccessSummary::ByTLSProtocol, [](AccessEvent& e, size_t i) { e.SSLProtocol = "TLSv1." + std::to_string(i); }},
      {"by_tls_cipher", &AccessSummary::ByTLSCipher, [](AccessEvent& e, size_t i) { e.SSLCipher = "C" + std::to_string(i); }},
      {"by_tls_session_reused", &AccessSummary::ByTLSReused, [](AccessEvent& e, size_t i) { e.SSLSessionReused = std::vector<std::string>{"r", ".", "maybe"}[i]; }},
      {"by_server_port", &AccessSummary::ByServerPort, [](AccessEvent& e, size_t i) { e.ServerPort = std::to_string(8000 + i); }},
      {"by_location", &AccessSummary::ByLocation, [](AccessEvent& e, size_t i) { e.LocationName = "l" + std::to_string(i); }},
      {"by_policy", &AccessSummary::ByPolicy, [](AccessEvent& e, size_t i) { e.PolicyName = "p" + std::to_string(i); }},
      {"by_upstream_name", &AccessSummary::ByUpstreamName, [](AccessEvent& e, size_t i) { e.UpstreamName = "u" + std::to_string(i); }},
      {"by_site", &AccessSummary::BySite, [](AccessEvent& e, size_t i) { e.SiteName = "site" + std::to_string(i); }},
      {"by_route", &AccessSummary::ByRoute, [](AccessEvent& e, size_t i) { e.RouteName = "r" + std::to_string(i); }},
      {"by_country", &AccessSummary::ByCountry, [](AccessEvent& e, size_t i) { e.RemoteAddr = kAddrs[i]; }},
      {"by_network", &AccessSummary::ByNetwork, [](AccessEvent& e, size_t i) { e.RemoteAddr = kNets[i]; }},
      {"by_asn", &AccessSummary::ByASN, [](AccessEvent& e, size_t i) { e.RemoteAddr = kAddrs[i]; }},
      {"by_region", &AccessSummary::ByRegion, [](AccessEvent& e, size_t i) { e.RemoteAddr = kAddrs[i]; }},
      {"by_cache_status", &AccessSummary::ByCacheStatus, [](AccessEvent& e, size_t i) { e.UpstreamCacheStatus = std::vector<std::string>{"HIT", "MISS", "BYPASS"}[i]; }},
      {"by_upstream_status", &AccessSummary::ByUpstreamStatus, [](AccessEvent& e, size_t i) { e.UpstreamStatus = std::to_string(500 + i); }},
  };
  return cases;
}

AccessEvent variant(const AccessCase& c, size_t i) {
  AccessEvent e = fullEvent();
  // The fixed address is set before the case's own change, so that the address cases can still
  // replace it.
  e.RemoteAddr = "203.0.113.7";
  c.vary(e, i);
  return e;
}

TEST(LabelBound, EveryAccessBreakdownIsCoveredOnce) {
  std::set<std::string> names;
  for (const auto& c : accessCases()) EXPECT_TRUE(names.insert(c.breakdown).second) << c.breakdown;
  size_t maps = 0;
  // The null pointer only selects the overload of jsonMembers(), which lists the struct's members
  // as a tuple; the fold adds 1 for each member of type CountMap. Since the names are unique, a
  // map added to the summary without a case in the table makes the two totals differ.
  std::apply([&](const auto&... m) { ((maps += std::is_same_v<std::remove_cvref_t<decltype(AccessSummary{}.*m.ptr)>, CountMap>), ...); },
             jsonMembers(static_cast<const AccessSummary*>(nullptr)));
  EXPECT_EQ(names.size(), maps);
}

// Works in two passes. First each variant is recorded alone in an unbounded store to learn its
// label. Then sequences of variants go through stores with and without a bound, and the map is
// compared with the one expectedCounts() predicts from those labels.
TEST(LabelBound, AccessBreakdownsBelowAtAndPastTheBound) {
  constexpr size_t kBound = 2;
  for (const auto& c : accessCases()) {
    SCOPED_TRACE(c.breakdown);
    // Each variant's label, as a store without a bound counts it.
    std::vector<std::string> labelOf;
    for (size_t i = 0; i < 3; ++i) {
      auto one = boundState(0, 0);
      one->RecordAccess(variant(c, i));
      // The summary is kept in a local, because m below is a reference into it.
      const AccessSummary s = one->HTTPSummary();
      const CountMap& m = s.*c.map;
      ASSERT_EQ(m.size(), 1u);
      labelOf.push_back(m.begin()->first);
    }
    // Variants that shared a label would not go past the bound, and the checks below would then
    // prove nothing about overflow.
    ASSERT_EQ(std::set<std::string>(labelOf.begin(), labelOf.end()).size(), 3u);
    for (size_t distinct : {kBound - 1, kBound, kBound + 1}) {
      // The run with bound 0 is the control: the same events must keep their own labels and report
      // no overflow.
      for (size_t bound : {size_t{0}, kBound}) {
        SCOPED_TRACE(std::to_string(distinct) + " labels, bound " + std::to_string(bound));
        auto st = boundState(int64_t(bound), 0);
        const auto order = arrivals(distinct);
        for (size_t v : order) st->RecordAccess(variant(c, v));
        const AccessSummary s = st->HTTPSummary();
        const Counts want = expectedCounts(labelOf, order, bound);
        EXPECT_EQ(sorted(s.*c.map), want);
        // An event past the bound changes its label but is not dropped, so the map still sums to
        // the number of events.
        EXPECT_EQ(sum(s.*c.map), order.size());
        EXPECT_EQ(s.TotalEvents, order.size());
        EXPECT_EQ(s.RequestTime.Count, order.size());
        const uint64_t past = want.count(std::string(kOverflowLabel)) ? want.at(std::string(kOverflowLabel)) : 0;
        // Overflow happens only with three labels against bound 2. Variant 2 arrives twice and
        // finds no place either time, hence 2.
        EXPECT_EQ(past, bound != 0 && distinct > bound ? 2u : 0u);
        // The overflow reported in the metrics has to match what the map shows under
        // kOverflowLabel.
        EXPECT_EQ(overflowOf(*st, kAccessLogName, c.breakdown), past);
      }
    }
  }
}

// ---- WAF breakdowns -----------------------------------------------------------

struct WAFCase {
  const char* breakdown;
  CountMap WAFSummary::*map;
  std::function<void(WAFEvent&, size_t)> vary;
};

// Builds a message with just the two fields the WAF cases vary; the others keep their defaults.
RuleMessage message(std::string file, std::vector<std::string> tags) {
  RuleMessage m;
  m.File = std::move(file);
  m.Tags = std::move(tags);
  return m;
}

const std::vector<WAFCase>& wafCases() {
  static const char* kAddrs[] = {"203.0.113.7", "198.51.100.20", "2001:db8::5"};
  static const char* kNets[] = {"203.0.113.7", "10.1.2.3", "127.0.0.1"};
  // Rule file, paranoia level and tag are taken from the messages of an event, so those cases
  // replace the message list. The paranoia level is read from a tag such as "paranoia-level/1".
  static const std::vector<WAFCase> cases = {
      {"by_rule", &WAFSummary::ByRule, [](WAFEvent& e, size_t i) { e.RuleIDs = {std::to_string(942100 + i)}; }},
      {"by_rule_file", &WAFSummary::ByRuleFile, [](WAFEvent& e, size_t i) { e.Messages = {message("/r/R" + std::to_string(i) + ".conf", {})}; }},
      {"by_category", &WAFSummary::ByCategory, [](WAFEvent& e, size_t i) { e.Categories = {"cat" + std::to_string(i)}; }},
      {"by_status", &WAFSummary::ByStatus, [](WAFEvent& e, size_t i) { e.HTTPCode = 403 + int64_t(i); }},
      {"by_severity", &WAFSummary::BySeverity, [](WAFEvent& e, size_t i) { e.Severities = {"sev" + std::to_string(i)}; }},
      {"by_action", &WAFSummary::ByAction, [](WAFEvent& e, size_t i) { e.Action = "act" + std::to_string(i); }},
      {"by_anomaly_score", &WAFSummary::ByAnomalyScore, [](WAFEvent& e, size_t i) { e.AnomalyScore = 5 + int64_t(i); }},
      {"by_paranoia_level", &WAFSummary::ByParanoiaLevel, [](WAFEvent& e, size_t i) { e.Messages = {message("", {"paranoia-level/" + std::to_string(i + 1)})}; }},
      {"by_tag", &WAFSummary::ByTag, [](WAFEvent& e, size_t i) { e.Messages = {message("", {"tag-" + std::to_string(i)})}; }},
      {"by_country", &WAFSummary::ByCountry, [](WAFEvent& e, size_t i) { e.ClientIP = kAddrs[i]; }},
      {"by_network", &WAFSummary::ByNetwork, [](WAFEvent& e, size_t i) { e.ClientIP = kNets[i]; }},
      {"by_asn", &WAFSummary::ByASN, [](WAFEvent& e, size_t i) { e.ClientIP = kAddrs[i]; }},
      {"by_region", &WAFSummary::ByRegion, [](WAFEvent& e, size_t i) { e.ClientIP = kAddrs[i]; }},
  };
  return cases;
}

WAFEvent variant(const WAFCase& c, size_t i) {
  // Starts from an empty event, unlike the access variant, so the lists hold nothing but what the
  // case puts in.
  WAFEvent e;
  e.ID = "tx";
  e.ClientIP = "203.0.113.7";
  c.vary(e, i);
  return e;
}

TEST(LabelBound, EveryWAFBreakdownIsCoveredOnce) {
  std::set<std::string> names;
  for (const auto& c : wafCases()) EXPECT_TRUE(names.insert(c.breakdown).second) << c.breakdown;
  size_t maps = 0;
  std::apply([&](const auto&... m) { ((maps += std::is_same_v<std::remove_cvref_t<decltype(WAFSummary{}.*m.ptr)>, CountMap>), ...); },
             jsonMembers(static_cast<const WAFSummary*>(nullptr)));
  // As for the access table, a map in the WAF summary that has no case here makes the totals
  // differ.
  EXPECT_EQ(names.size(), maps);
}

TEST(LabelBound, WAFBreakdownsBelowAtAndPastTheBound) {
  constexpr size_t kBound = 2;
  for (const auto& c : wafCases()) {
    SCOPED_TRACE(c.breakdown);
    std::vector<std::string> labelOf;
    for (size_t i = 0; i < 3; ++i) {
      auto one = boundState(0, 0);
      one->RecordWAFEvent(variant(c, i));
      const WAFSummary s = one->WAFSummary();
      const CountMap& m = s.*c.map;
      // A WAF event can carry several rules, tags or messages. These variants yield a single label
      // per map, which the sums below depend on.
      ASSERT_EQ(m.size(), 1u);
      labelOf.push_back(m.begin()->first);
    }
    ASSERT_EQ(std::set<std::string>(labelOf.begin(), labelOf.end()).size(), 3u);
    // Runs the same arrivals as the access test; variant 2 is again the one without a place when
    // three labels meet a bound of 2.
    for (size_t distinct : {kBound - 1, kBound, kBound + 1}) {
      for (size_t bound : {size_t{0}, kBound}) {
        SCOPED_TRACE(std::to_string(distinct) + " labels, bound " + std::to_string(bound));
        auto st = boundState(int64_t(bound), 0);
        const auto order = arrivals(distinct);
        for (size_t v : order) st->RecordWAFEvent(variant(c, v));
        const WAFSummary s = st->WAFSummary();
        const Counts want = expectedCounts(labelOf, order, bound);
        EXPECT_EQ(sorted(s.*c.map), want);
        EXPECT_EQ(sum(s.*c.map), order.size());
        EXPECT_EQ(s.TotalEvents, order.size());
        const uint64_t past = want.count(std::string(kOverflowLabel)) ? want.at(std::string(kOverflowLabel)) : 0;
        EXPECT_EQ(past, bound != 0 && distinct > bound ? 2u : 0u);
        // WAF maps report their overflow under the audit log's name. Some breakdown names, such as
        // by_status, exist for both logs, so the name alone would not tell them apart.
        EXPECT_EQ(overflowOf(*st, kAuditLogName, c.breakdown), past);
      }
    }
  }
}

// ---- series families ----------------------------------------------------------

// One series as the test compares it: first key part, the other two, requests, histogram count.
struct Row {
  std::string first, second, third;
  uint64_t requests = 0, observed = 0;
  // Ordering looks at the key alone, while equality compares the counts too. With both lists
  // sorted by key, a plain vector comparison finds a missing row as well as a wrong count.
  friend bool operator<(const Row& a, const Row& b) {
    return std::tie(a.first, a.second, a.third) < std::tie(b.first, b.second, b.third);
  }
  friend bool operator==(const Row&, const Row&) = default;
};

struct SeriesCase {
  const char* family;
  Text AccessEvent::*field;  // holds the first key part, which is its text unchanged
  std::function<std::vector<Row>(const MetricsSnapshot&)> rows;
};

std::vector<Row> httpRows(const std::vector<HTTPSeries>& list) {
  std::vector<Row> out;
  // Location and policy series use the same struct as the server series, and their first key part
  // is held in ServerName too.
  for (const auto& s : list) out.push_back({s.ServerName, s.Method, s.StatusClass, s.Requests, s.RequestTime.Count});
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<SeriesCase>& seriesCases() {
  static const std::vector<SeriesCase> cases = {
      {"http_series", &AccessEvent::ServerName, [](const MetricsSnapshot& m) { return httpRows(m.HTTPSeries); }},
      {"location_series", &AccessEvent::LocationName,
       [](const MetricsSnapshot& m) { return httpRows(m.LocationSeries); }},
      {"policy_series", &AccessEvent::PolicyName, [](const MetricsSnapshot& m) { return httpRows(m.PolicySeries); }},
      {"upstream_series", &AccessEvent::UpstreamAddr,
       [](const MetricsSnapshot& m) {
         // Upstream series have a type of their own: the upstream status takes the place of the
         // method, and the histogram is the one for upstream response time.
         std::vector<Row> out;
         for (const auto& s : m.UpstreamSeries)
           out.push_back({s.UpstreamAddr, s.UpstreamStatus, s.StatusClass, s.Requests, s.UpstreamResponseTime.Count});
         std::sort(out.begin(), out.end());
         return out;
       }},
  };
  return cases;
}

std::string firstPart(size_t i) { return "first" + std::to_string(i); }

// Variant i of a series case's first key part, with status `status`.
AccessEvent seriesVariant(const SeriesCase& c, size_t i, int64_t status) {
  AccessEvent e = fullEvent();
  e.Status = status;
  // The other fields come unchanged from fullEvent(), so the series of one case differ just in
  // first part and status class.
  e.*c.field = firstPart(i);
  return e;
}

// The bound limits distinct first key parts, not series. With three first parts and bound 2, the
// ten events end in six series: two status classes each for first0, first1 and kOverflowLabel.
TEST(LabelBound, SeriesFamiliesBelowAtAndPastTheBound) {
  constexpr size_t kBound = 2;
  const std::string other(kOverflowLabel);
  for (const auto& c : seriesCases()) {
    SCOPED_TRACE(c.family);
    for (size_t distinct : {kBound - 1, kBound, kBound + 1}) {
      for (size_t bound : {size_t{0}, kBound}) {
        SCOPED_TRACE(std::to_string(distinct) + " first parts, bound " + std::to_string(bound));
        // Each arrival in two status classes: an admitted first part takes a
        // new series for the second class; one past the bound does not.
        const auto order = arrivals(distinct);
        // The label bound is off in both stores, so the two differ in the series bound alone.
        auto st = boundState(0, int64_t(bound));
        auto unbounded = boundState(0, 0);
        for (size_t v : order) {
          for (int64_t status : {200, 404}) {
            st->RecordAccess(seriesVariant(c, v, status));
            unbounded->RecordAccess(seriesVariant(c, v, status));
          }
        }
        // What the store without a bound makes, with the first parts past the
        // bound merged into kOverflowLabel.
        const size_t kept = bound == 0 ? distinct : std::min(distinct, bound);
        std::map<std::tuple<std::string, std::string, std::string>, Row> merged;
        for (Row r : c.rows(unbounded->Metrics())) {
          bool admitted = false;
          for (size_t v = 0; v < kept; ++v) admitted |= r.first == firstPart(v);
          if (!admitted) r.first = other;
          // Rows that end up with the same key after renaming are added together in one entry,
          // which starts with zero counts.
          Row& m = merged[{r.first, r.second, r.third}];
          m.first = r.first, m.second = r.second, m.third = r.third;
          m.requests += r.requests;
          m.observed += r.observed;
        }
        std::vector<Row> want;
        // The map is ordered by the same three parts as Row, so this list needs no sorting before
        // the comparison.
        for (auto& [k, r] : merged) want.push_back(r);
        const std::vector<Row> got = c.rows(st->Metrics());
        EXPECT_EQ(got, want);
        const uint64_t past = bound != 0 && distinct > bound ? 4 : 0;  // two arrivals, two classes each
        uint64_t atOther = 0, requests = 0;
        for (const Row& r : got) {
          requests += r.requests;
          // The histogram has to follow an event into the overflow series; otherwise its count
          // would fall behind the requests.
          EXPECT_EQ(r.observed, r.requests);
          if (r.first == other) atOther += r.requests;
        }
        // For three first parts this is 2 * 5 = 10, of which 4 are counted under kOverflowLabel.
        EXPECT_EQ(requests, 2 * order.size());
        EXPECT_EQ(atOther, past);
        EXPECT_EQ(overflowOf(*st, kAccessLogName, c.family), past);
      }
    }
  }
}

TEST(LabelBound, ResetClearsTheMapsAndTheirOverflow) {
  const Config cfg = boundConfig(1, 1);
  auto st = NewState(cfg);
  AccessEvent e = fullEvent();
  for (const char* host : {"a.test", "b.test"}) {
    e.Host = host;
    // ServerName is the first key part of http_series, so the second host overflows the breakdown
    // map and the series family at once.
    e.ServerName = host;
    st->RecordAccess(e);
  }
  ASSERT_EQ(sorted(st->HTTPSummary().ByHost), (Counts{{"a.test", 1}, {std::string(kOverflowLabel), 1}}));
  ASSERT_EQ(overflowOf(*st, kAccessLogName, "by_host"), 1u);
  ASSERT_EQ(overflowOf(*st, kAccessLogName, "http_series"), 1u);

  // The reset has to empty three things together: the maps, the series and the overflow counts.
  // Labels left in a map would keep its places taken.
  st->ResetTelemetry(cfg);
  EXPECT_TRUE(st->Metrics().Overflows.empty());
  EXPECT_TRUE(st->HTTPSummary().ByHost.empty());
  // The bounds survive the reset; the first labels after it are kept.
  for (const char* host : {"b.test", "c.test"}) {
    e.Host = host;
    e.ServerName = host;
    st->RecordAccess(e);
  }
  // b.test had overflowed before the reset, but it is the first label after it and so gets the
  // only place; c.test overflows instead.
  EXPECT_EQ(sorted(st->HTTPSummary().ByHost), (Counts{{"b.test", 1}, {std::string(kOverflowLabel), 1}}));
  const MetricsSnapshot m = st->Metrics();
  ASSERT_EQ(m.HTTPSeries.size(), 2u);
  EXPECT_EQ(m.HTTPSeries[0].ServerName, kOverflowLabel);  // '_' sorts before lower-case letters
  EXPECT_EQ(m.HTTPSeries[1].ServerName, "b.test");
  // The count is 1 and not 2, so it began again from zero.
  EXPECT_EQ(overflowOf(*st, kAccessLogName, "by_host"), 1u);
}

TEST(LabelBound, OneWarningLineWhenAMapFirstOverflowsAndAgainAfterAReset) {
  const Config cfg = boundConfig(1, 0);
  auto st = NewState(cfg);
  AccessEvent e = fullEvent();
  // Returns what was written to stderr while the given hosts were recorded. The store lives
  // outside the lambda, so each call goes on from the state the last one left.
  auto record = [&](std::initializer_list<const char*> hosts) {
    ::testing::internal::CaptureStderr();
    for (const char* host : hosts) {
      e.Host = host;
      st->RecordAccess(e);
    }
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string line =
      "access log: by_host reached its label bound; events with a label it does not hold count under __other__\n";
  // The first host fits within the bound of 1, so nothing is written.
  EXPECT_EQ(record({"a.test"}), "");
  // Three events overflow here, but the line is written once; the later call with e.test stays
  // silent for the same reason.
  EXPECT_EQ(record({"b.test", "c.test", "d.test"}), line);
  EXPECT_EQ(record({"e.test"}), "");
  st->ResetTelemetry(cfg);
  // After the reset a.test takes the free place and b.test overflows, which counts as a first
  // overflow again.
  EXPECT_EQ(record({"a.test", "b.test"}), line);
}

TEST(LabelBound, OverflowLabelIsAnOrdinaryLabelInTopListsAndJSON) {
  auto st = boundState(2, 0);
  AccessEvent e = fullEvent();
  // a.test and b.test take the two places. c, d and e overflow, and the second a.test still counts
  // under its own label, which gives 3, 2 and 1.
  for (const char* host : {"a.test", "b.test", "c.test", "d.test", "e.test", "a.test"}) {
    e.Host = host;
    st->RecordAccess(e);
  }
  const std::string other(kOverflowLabel);
  EXPECT_EQ(st->TopHTTP("host", 10), (std::vector<TopItem>{{other, 3}, {"a.test", 2}, {"b.test", 1}}));
  // The list is ordered by falling count and cut to the requested length, so the overflow label
  // can push out the real hosts.
  EXPECT_EQ(st->TopHTTP("host", 1), (std::vector<TopItem>{{other, 3}}));
  const std::string doc = json::encode(st->HTTPSummary());
  EXPECT_NE(doc.find("\"" + other + "\": 3"), std::string::npos) << doc;
}

// A host that arrives as __other__ is admitted like any other label and takes one of the two
// places; a.test takes the second. b.test then overflows into that same entry, so it holds 2 + 1 =
// 3.
TEST(LabelBound, AHostileHostHeaderNamedLikeTheOverflowLabelCountsWithIt) {
  auto st = boundState(2, 0);
  AccessEvent e = fullEvent();
  for (const char* host : {"__other__", "a.test", "b.test", "__other__"}) {
    e.Host = host;
    st->RecordAccess(e);
  }
  EXPECT_EQ(sorted(st->HTTPSummary().ByHost), (Counts{{std::string(kOverflowLabel), 3}, {"a.test", 1}}));
  // b.test alone went past the bound. The two events that brought the label themselves are not
  // counted as overflow.
  EXPECT_EQ(overflowOf(*st, kAccessLogName, "by_host"), 1u);
}

}  // namespace
}  // namespace qv
