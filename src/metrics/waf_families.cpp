#include "metrics/families.h"

namespace qv {

void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const WAFSummary& w = snap.WAF;

  writeMetric(out, seen, family::kWafAuditParseErrorsTotal, num(snap.AuditParseErrors));
  writeMetric(out, seen, family::kWafEventsTotal, num(w.TotalEvents));
  writeMetric(out, seen, family::kWafBlockedTotal, num(w.BlockedEvents));
  writeMetric(out, seen, family::kWafDetectedTotal, num(w.DetectedEvents));
  writeMetric(out, seen, family::kWafMessageMatchesTotal, num(w.MessageMatches));
  writeMetric(out, seen, family::kWafAnomalyScoreSumTotal, num(w.AnomalyScoreSum));
  if (w.TotalEvents > 0) writeMetric(out, seen, family::kWafBlockedRatio, num(w.BlockedEvents) / num(w.TotalEvents));
  writeBreakdown(out, seen, family::kWafRuleMatchesTotal, "rule_id", w.ByRule);
  writeBreakdown(out, seen, family::kWafRuleFileMatchesTotal, "rule_file", w.ByRuleFile);
  writeBreakdown(out, seen, family::kWafCategoryEventsTotal, "category", w.ByCategory);
  writeBreakdown(out, seen, family::kWafSeverityEventsTotal, "severity", w.BySeverity);
  writeBreakdown(out, seen, family::kWafActionEventsTotal, "action", w.ByAction);
  writeBreakdown(out, seen, family::kWafHttpStatusTotal, "status", w.ByStatus);
  writeBreakdown(out, seen, family::kWafAnomalyScoreEventsTotal, "score", w.ByAnomalyScore);
  writeBreakdown(out, seen, family::kWafParanoiaLevelMatchesTotal, "paranoia_level", w.ByParanoiaLevel);
  writeBreakdown(out, seen, family::kWafTagMatchesTotal, "tag", w.ByTag);
  writeBreakdown(out, seen, family::kWafCountryEventsTotal, "country", w.ByCountry);
  writeBreakdown(out, seen, family::kWafNetworkEventsTotal, "network", w.ByNetwork);
  writeBreakdown(out, seen, family::kWafAsnEventsTotal, "asn", w.ByASN);
  writeBreakdown(out, seen, family::kWafRegionEventsTotal, "region", w.ByRegion);
  static const std::vector<std::string> scores = scoreBucketLabels();
  emitHistogramCustom(out, seen, family::kWafAnomalyScore, nullptr, w.AnomalyScoreHist, scores);
}

}  // namespace qv
