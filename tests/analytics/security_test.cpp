/*
 * Checks how access and WAF totals become a risk score, signals, ratios and a list of insights.
 * Each test fills a small set of inputs, which a helper copies into two otherwise empty summaries
 * before calling the function under test. The cases cover empty input, an example with known
 * numbers, the limits of the score, and the order and JSON form of the insights.
 */
#include "analytics/security.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The letters stand for the summary fields that run assigns below. A test sets only what it needs,
// and the rest stays zero or empty.
struct Inputs {
  uint64_t H = 0, E = 0, W = 0, B = 0, S = 0, N = 0;
  CountMap categories, rules, severities;
};

// N sets only the count of the anomaly histogram and S only the sum. They are independent inputs,
// so a test can give a sum without any counted events.
SecurityInsights run(const Inputs& in) {
  AccessSummary a = newAccessSummary();
  a.TotalEvents = in.H;
  a.ErrorEvents = in.E;
  WAFSummary w = newWAFSummary();
  w.TotalEvents = in.W;
  w.BlockedEvents = in.B;
  w.AnomalyScoreSum = in.S;
  w.AnomalyScoreHist.Count = in.N;
  w.ByCategory = in.categories;
  w.ByRule = in.rules;
  w.BySeverity = in.severities;
  return securityInsightsFromSummaries(a, w);
}

// With no events the ratios and the average must be 0 and not a division by zero, and the lists
// must appear as [] in the JSON.
TEST(SecurityInsights, EmptyState) {
  auto s = run({});
  EXPECT_EQ(json::encodeCompact(s),
            "{\"risk_score\":0,\"attack_diversity\":0,\"high_severity_events\":0,\"crs_misconfiguration_events\":0,"
            "\"false_positive_candidates\":0,\"average_anomaly_score\":0,\"waf_blocked_ratio\":0,"
            "\"waf_events_per_http_event\":0,\"signals\":[],\"insights\":[]}");
}

// The ratios follow from the inputs: 10 WAF events over 100 requests is 0.1, 5 blocked of 10 is
// 0.5, and a sum of 40 over 8 scores averages 5. The xss category is a signal but adds no insight.
TEST(SecurityInsights, WorkedExample) {
  Inputs in;
  in.W = 10;
  in.B = 5;
  in.S = 40;
  in.N = 8;
  in.H = 100;
  in.E = 10;
  in.categories = {{"sqli", 3}, {"xss", 1}};
  auto s = run(in);
  EXPECT_DOUBLE_EQ(s.RiskScore, 48.5);
  EXPECT_EQ(s.Signals, (std::vector<std::string>{"sqli", "xss"}));
  EXPECT_EQ(s.AttackDiversity, 2);
  ASSERT_EQ(s.Insights.size(), 1u);
  EXPECT_EQ(s.Insights[0].Name, "sqli_detected");
  EXPECT_EQ(s.Insights[0].Severity, "high");
  EXPECT_EQ(s.Insights[0].Count, 3u);
  EXPECT_DOUBLE_EQ(s.WAFEventsPerHTTPEvent, 0.1);
  EXPECT_DOUBLE_EQ(s.WAFBlockedRatio, 0.5);
  EXPECT_DOUBLE_EQ(s.AverageAnomalyScore, 5);
}

// The error part is 40 times the error ratio, counted only above 0.05 and limited to 8: 6 of 100
// gives 2.4, 5 of 100 gives nothing, and 5 of 10 would give 20 but is cut to 8.
TEST(SecurityInsights, CapsAndThresholds) {
  struct Case {
    const char* what;
    Inputs in;
    double want;
  };
  Inputs wCap;
  wCap.W = 100;  // 35
  Inputs sCap;
  sCap.S = 400;  // 25
  Inputs rCap;
  rCap.H = 10;
  rCap.E = 5;  // ratio 0.5 -> 8
  Inputs rEdge;
  rEdge.H = 100;
  rEdge.E = 5;  // ratio exactly 0.05 -> nothing
  Inputs rAbove;
  rAbove.H = 100;
  rAbove.E = 6;  // 0.06 -> 2.4
  Inputs all;
  all.W = 100;
  all.B = 100;
  all.S = 400;
  all.H = 10;
  all.E = 5;
  all.categories = {{"rce", 1}, {"sqli", 1}};  // 35+25+15+10+7+8 = 100
  Inputs over = all;
  over.categories["scanner"] = 1;
  Case cases[] = {{"W cap", wCap, 35},     {"S cap", sCap, 25},         {"r cap", rCap, 8},
                  {"r edge", rEdge, 0},   {"r above", rAbove, 40 * 0.06}, {"all", all, 100}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(run(c.in).RiskScore, c.want) << c.what;
  // A sum above 100 is capped.
  Inputs big = all;
  big.B = 100;
  big.categories = {{"rce", 5}, {"sqli", 5}, {"xss", 1}};
  big.S = 1000;
  EXPECT_DOUBLE_EQ(run(big).RiskScore, 100);
  // xss/lfi count for diversity but not the score.
  Inputs xl;
  // The counts differ on purpose: lfi has 2 and xss 1, yet xss comes first, so signals follow a
  // fixed order and not their counts.
  xl.categories = {{"xss", 1}, {"lfi", 2}, {"scanner", 1}, {"rce", 1}};
  auto s = run(xl);
  EXPECT_DOUBLE_EQ(s.RiskScore, 10);
  EXPECT_EQ(s.Signals, (std::vector<std::string>{"xss", "lfi", "rce", "scanner"}));
  EXPECT_EQ(s.AttackDiversity, 4);
}

// Critical and emergency events add up to 5 + 1 = 6, and the 7 warnings are left out. Only rule
// 901001 counts as misconfiguration, so the 9 hits of the other rule do not change the 2.
TEST(SecurityInsights, InsightOrderTotalsAndJSON) {
  Inputs in;
  in.rules = {{"901001", 2}, {"942100", 9}};
  in.categories = {{"other", 3}, {"rce", 1}, {"scanner", 4}};
  in.severities = {{"critical", 5}, {"emergency", 1}, {"warning", 7}};
  auto s = run(in);
  std::vector<std::string> names;
  for (const auto& i : s.Insights) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"crs_misconfiguration", "rce_detected", "scanner_detected",
                                              "noise_or_false_positive_candidates"}));
  EXPECT_EQ(s.Insights.front().Count, 2u);
  EXPECT_EQ(s.Insights.back().Count, 5u);
  EXPECT_EQ(s.CRSMisconfigurationEvents, 2u);
  EXPECT_EQ(s.FalsePositiveCandidates, 5u);
  EXPECT_EQ(s.HighSeverityEvents, 6u);
  std::string js = json::encodeCompact(s.Insights.front());
  EXPECT_EQ(js,
            "{\"name\":\"crs_misconfiguration\",\"severity\":\"critical\",\"message\":\"OWASP CRS reports missing or "
            "invalid setup configuration (rule 901001). Fix crs-setup include order/content before production.\","
            "\"count\":2}");
  // A count of zero is left out of the JSON altogether, unlike the 2 above.
  EXPECT_EQ(json::encodeCompact(SecurityInsight{"n", "s", "m", 0}),
            "{\"name\":\"n\",\"severity\":\"s\",\"message\":\"m\"}");
}

}  // namespace
}  // namespace qv
