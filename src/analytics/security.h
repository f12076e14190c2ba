// Security insights: a bounded risk score, attack-category signals, totals and
// named findings derived from the access and WAF summaries.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "telemetry/records.h"

namespace qv {

// One named finding.
struct SecurityInsight {
  std::string Name;
  std::string Severity;
  std::string Message;
  uint64_t Count = 0;

  friend bool operator==(const SecurityInsight&, const SecurityInsight&) = default;
};

// The security view of the telemetry.
struct SecurityInsights {
  double RiskScore = 0;  // 0 .. 100
  int64_t AttackDiversity = 0;
  uint64_t HighSeverityEvents = 0;
  uint64_t CRSMisconfigurationEvents = 0;
  uint64_t FalsePositiveCandidates = 0;
  double AverageAnomalyScore = 0;
  double WAFBlockedRatio = 0;
  double WAFEventsPerHTTPEvent = 0;
  std::vector<std::string> Signals;       // [] when empty
  std::vector<SecurityInsight> Insights;  // [] when empty

  friend bool operator==(const SecurityInsights&, const SecurityInsights&) = default;
};

constexpr auto jsonMembers(const SecurityInsight*) {
  using R = SecurityInsight;
  return std::tuple{json::member("name", &R::Name), json::member("severity", &R::Severity),
                    json::member("message", &R::Message), json::member("count", &R::Count, json::Empty::Omit)};
}

constexpr auto jsonMembers(const SecurityInsights*) {
  using R = SecurityInsights;
  return std::tuple{json::member("risk_score", &R::RiskScore),
                    json::member("attack_diversity", &R::AttackDiversity),
                    json::member("high_severity_events", &R::HighSeverityEvents),
                    json::member("crs_misconfiguration_events", &R::CRSMisconfigurationEvents),
                    json::member("false_positive_candidates", &R::FalsePositiveCandidates),
                    json::member("average_anomaly_score", &R::AverageAnomalyScore),
                    json::member("waf_blocked_ratio", &R::WAFBlockedRatio),
                    json::member("waf_events_per_http_event", &R::WAFEventsPerHTTPEvent),
                    json::member("signals", &R::Signals, json::Empty::Array),
                    json::member("insights", &R::Insights, json::Empty::Array)};
}

// Computes the insights from an access summary and a WAF summary.
SecurityInsights securityInsightsFromSummaries(const AccessSummary& access, const WAFSummary& waf);

}  // namespace qv
