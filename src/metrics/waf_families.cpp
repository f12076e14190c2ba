#include "metrics/families.h"

namespace qv {

void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const WAFSummary& w = snap.WAF;
  auto num = [](uint64_t v) { return static_cast<double>(v); };
  auto scalar = [&](const MetricFamily& f, double v) { writeMetric(out, seen, f, v); };
  auto breakdown = [&](const MetricFamily& f, std::string_view label, const CountMap& m) {
    writeBreakdown(out, seen, f, label, m);
  };

  scalar(family::kWafAuditParseErrorsTotal, num(snap.AuditParseErrors));
  scalar(family::kWafEventsTotal, num(w.TotalEvents));
  scalar(family::kWafBlockedTotal, num(w.BlockedEvents));
  scalar(family::kWafDetectedTotal, num(w.DetectedEvents));
  scalar(family::kWafMessageMatchesTotal, num(w.MessageMatches));
  scalar(family::kWafAnomalyScoreSumTotal, num(w.AnomalyScoreSum));
  if (w.TotalEvents > 0) scalar(family::kWafBlockedRatio, num(w.BlockedEvents) / num(w.TotalEvents));
  breakdown(family::kWafRuleMatchesTotal, "rule_id", w.ByRule);
  breakdown(family::kWafRuleFileMatchesTotal, "rule_file", w.ByRuleFile);
  breakdown(family::kWafCategoryEventsTotal, "category", w.ByCategory);
  breakdown(family::kWafSeverityEventsTotal, "severity", w.BySeverity);
  breakdown(family::kWafActionEventsTotal, "action", w.ByAction);
  breakdown(family::kWafHttpStatusTotal, "status", w.ByStatus);
  breakdown(family::kWafAnomalyScoreEventsTotal, "score", w.ByAnomalyScore);
  breakdown(family::kWafParanoiaLevelMatchesTotal, "paranoia_level", w.ByParanoiaLevel);
  breakdown(family::kWafTagMatchesTotal, "tag", w.ByTag);
  breakdown(family::kWafCountryEventsTotal, "country", w.ByCountry);
  breakdown(family::kWafNetworkEventsTotal, "network", w.ByNetwork);
  breakdown(family::kWafAsnEventsTotal, "asn", w.ByASN);
  breakdown(family::kWafRegionEventsTotal, "region", w.ByRegion);
  static const std::vector<std::string> scores = scoreBucketLabels();
  emitHistogramCustom(out, seen, family::kWafAnomalyScore, nullptr, w.AnomalyScoreHist, scores);
}

}  // namespace qv
