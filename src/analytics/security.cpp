/*
 * Turns the access and WAF totals into a score, signals, findings and ratios in a single pass
 * without keeping state. Category, rule and severity counts are looked up by exact key, so the
 * names here must match those the summaries use.
 */
#include "analytics/security.h"

#include <algorithm>

#include "telemetry/count_map.h"

namespace qv {

SecurityInsights securityInsightsFromSummaries(const AccessSummary& access, const WAFSummary& waf) {
  const double H = static_cast<double>(access.TotalEvents);
  const double E = static_cast<double>(access.ErrorEvents);
  const double W = static_cast<double>(waf.TotalEvents);
  const double B = static_cast<double>(waf.BlockedEvents);
  const double S = static_cast<double>(waf.AnomalyScoreSum);
  const uint64_t N = waf.AnomalyScoreHist.Count;
  auto cat = [&](std::string_view k) { return countOf(waf.ByCategory, k); };
  auto rule = [&](std::string_view k) { return countOf(waf.ByRule, k); };
  auto sev = [&](std::string_view k) { return countOf(waf.BySeverity, k); };

  // With no events the ratios stay 0, which avoids a division by zero.
  const double r = H > 0 ? E / H : 0;
  const double b = W > 0 ? B / W : 0;

  SecurityInsights out;
  double score = 0;
  // Reaches its cap at 18 events. For example, 10 WAF events with 4 blocked, an anomaly sum of 40,
  // some sqli and 10 errors in 100 requests score 20 + 10 + 6 + 7 + 4 = 47.
  if (W > 0) score += std::min(35.0, 2 * W);
  score += std::min(25.0, 0.25 * S);
  if (b > 0) score += 15 * b;
  if (cat("rce") > 0) score += 10;
  if (cat("sqli") > 0) score += 7;
  // Starts only above 5% errors and is capped from 20% on: a ratio of 0.06 adds 2.4.
  if (r > 0.05) score += std::min(8.0, 40 * r);
  // The largest terms, 35, 25, 15, 10, 7 and 8, add up to exactly 100; raising one of them makes
  // this clamp take effect.
  out.RiskScore = std::min(score, 100.0);

  // Signals come out in this order, and the diversity below is their number, from 0 to 5.
  for (const char* name : {"sqli", "xss", "lfi", "rce", "scanner"})
    if (cat(name) > 0) out.Signals.emplace_back(name);
  out.AttackDiversity = static_cast<int64_t>(out.Signals.size());

  const uint64_t misconfig = rule("901001");
  // Includes the misconfiguration count, so rule 901001 events feed both that finding and the
  // noise finding.
  const uint64_t noise = misconfig + cat("other");
  auto add = [&](const char* name, const char* severity, uint64_t count, const char* message) {
    if (count > 0) out.Insights.push_back({name, severity, message, count});
  };
  add("crs_misconfiguration", "critical", misconfig,
      "OWASP CRS reports missing or invalid setup configuration (rule 901001). Fix crs-setup include order/content "
      "before production.");
  add("sqli_detected", "high", cat("sqli"), "SQL injection activity detected by CRS.");
  add("rce_detected", "critical", cat("rce"), "Remote command execution indicators detected.");
  add("scanner_detected", "medium", cat("scanner"), "Known scanner user agents or scanner fingerprints detected.");
  add("noise_or_false_positive_candidates", "info", noise,
      "Events categorized as other or configuration errors should be reviewed before enabling strict blocking "
      "globally.");

  out.HighSeverityEvents = sev("critical") + sev("emergency");
  out.CRSMisconfigurationEvents = misconfig;
  out.FalsePositiveCandidates = noise;
  // Averages over the samples in the score histogram, not over all WAF events.
  out.AverageAnomalyScore = N > 0 ? S / static_cast<double>(N) : 0;
  out.WAFBlockedRatio = b;
  out.WAFEventsPerHTTPEvent = H > 0 ? W / H : 0;
  return out;
}

}  // namespace qv
