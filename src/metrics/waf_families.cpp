#include "metrics/families.h"

namespace qv {

void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const WAFSummary& w = snap.WAF;
  auto num = [](uint64_t v) { return static_cast<double>(v); };
  auto counter = [&](std::string_view name, std::string_view help, double v) {
    writeMetric(out, seen, name, help, "counter", v, nullptr);
  };
  auto breakdown = [&](std::string_view name, std::string_view help, std::string_view label, const CountMap& m) {
    writeBreakdown(out, seen, name, help, label, m);
  };

  counter("quorvantil_waf_audit_parse_errors_total", "ModSecurity audit log parse errors", num(snap.AuditParseErrors));
  counter("quorvantil_waf_events_total", "ModSecurity audit transactions seen by Quorvantil", num(w.TotalEvents));
  counter("quorvantil_waf_blocked_total", "Blocked WAF transactions", num(w.BlockedEvents));
  counter("quorvantil_waf_detected_total", "Detected-only WAF transactions", num(w.DetectedEvents));
  counter("quorvantil_waf_message_matches_total", "Total ModSecurity rule message matches", num(w.MessageMatches));
  counter("quorvantil_waf_anomaly_score_sum_total", "Sum of inbound anomaly scores", num(w.AnomalyScoreSum));
  if (w.TotalEvents > 0)
    writeMetric(out, seen, "quorvantil_waf_blocked_ratio", "WAF blocked transaction ratio", "gauge",
                num(w.BlockedEvents) / num(w.TotalEvents), nullptr);
  breakdown("quorvantil_waf_rule_matches_total", "WAF rule matches by rule id", "rule_id", w.ByRule);
  breakdown("quorvantil_waf_rule_file_matches_total", "WAF rule matches by CRS rule file", "rule_file", w.ByRuleFile);
  breakdown("quorvantil_waf_category_events_total", "WAF events by normalized category", "category", w.ByCategory);
  breakdown("quorvantil_waf_severity_events_total", "WAF events by ModSecurity severity", "severity", w.BySeverity);
  breakdown("quorvantil_waf_action_events_total", "WAF events by action", "action", w.ByAction);
  breakdown("quorvantil_waf_http_status_total", "WAF audit events by response status", "status", w.ByStatus);
  breakdown("quorvantil_waf_anomaly_score_events_total", "WAF audit events by inbound anomaly score", "score",
            w.ByAnomalyScore);
  breakdown("quorvantil_waf_paranoia_level_matches_total", "WAF matches by CRS paranoia level", "paranoia_level",
            w.ByParanoiaLevel);
  breakdown("quorvantil_waf_tag_matches_total", "WAF matches by normalized tag", "tag", w.ByTag);
  breakdown("quorvantil_waf_country_events_total", "WAF events by GeoIP country", "country", w.ByCountry);
  breakdown("quorvantil_waf_network_events_total", "WAF events by network type", "network", w.ByNetwork);
  breakdown("quorvantil_waf_asn_events_total", "WAF events by GeoIP ASN", "asn", w.ByASN);
  breakdown("quorvantil_waf_region_events_total", "WAF events by GeoIP region", "region", w.ByRegion);
  static const std::vector<std::string> scores = scoreBucketLabels();
  emitHistogramCustom(out, seen, "quorvantil_waf_anomaly_score", "WAF inbound anomaly score histogram", nullptr,
                      w.AnomalyScoreHist, scores);
}

}  // namespace qv
