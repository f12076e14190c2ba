/*
 * Appends the WAF part of a metrics snapshot to the exposition text: single totals first, then
 * counts split by one label, then the anomaly-score histogram. It reads the snapshot and changes
 * nothing but `out` and `seen`, which the caller passes in so that other families can share them.
 */
#include "metrics/families.h"

namespace qv {

void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const WAFSummary& w = snap.WAF;

  writeMetric(out, seen, family::kWAFAuditParseErrorsTotal, num(snap.AuditParseErrors));
  writeMetric(out, seen, family::kWAFEventsTotal, num(w.TotalEvents));
  writeMetric(out, seen, family::kWAFBlockedTotal, num(w.BlockedEvents));
  writeMetric(out, seen, family::kWAFDetectedTotal, num(w.DetectedEvents));
  writeMetric(out, seen, family::kWAFMessageMatchesTotal, num(w.MessageMatches));
  writeMetric(out, seen, family::kWAFAnomalyScoreSumTotal, num(w.AnomalyScoreSum));
  // Left out while there are no events, since 0/0 would give NaN. With 5 blocked of 20 events the
  // sample is 0.25.
  if (w.TotalEvents > 0) writeMetric(out, seen, family::kWAFBlockedRatio, num(w.BlockedEvents) / num(w.TotalEvents));
  writeBreakdown(out, seen, family::kWAFRuleMatchesTotal, "rule_id", w.ByRule);
  writeBreakdown(out, seen, family::kWAFRuleFileMatchesTotal, "rule_file", w.ByRuleFile);
  writeBreakdown(out, seen, family::kWAFCategoryEventsTotal, "category", w.ByCategory);
  writeBreakdown(out, seen, family::kWAFSeverityEventsTotal, "severity", w.BySeverity);
  writeBreakdown(out, seen, family::kWAFActionEventsTotal, "action", w.ByAction);
  writeBreakdown(out, seen, family::kWAFHTTPStatusTotal, "status", w.ByStatus);
  writeBreakdown(out, seen, family::kWAFAnomalyScoreEventsTotal, "score", w.ByAnomalyScore);
  writeBreakdown(out, seen, family::kWAFParanoiaLevelMatchesTotal, "paranoia_level", w.ByParanoiaLevel);
  writeBreakdown(out, seen, family::kWAFTagMatchesTotal, "tag", w.ByTag);
  writeBreakdown(out, seen, family::kWAFCountryEventsTotal, "country", w.ByCountry);
  writeBreakdown(out, seen, family::kWAFNetworkEventsTotal, "network", w.ByNetwork);
  writeBreakdown(out, seen, family::kWAFASNEventsTotal, "asn", w.ByASN);
  writeBreakdown(out, seen, family::kWAFRegionEventsTotal, "region", w.ByRegion);
  // Built on the first call and kept, so later expositions reuse the list.
  static const std::vector<std::string> scores = scoreBucketLabels();
  // A score bucket the histogram lacks still gets a sample, with value 0.
  emitHistogramCustom(out, seen, family::kWAFAnomalyScore, nullptr, w.AnomalyScoreHist, scores);
}

}  // namespace qv
