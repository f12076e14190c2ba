#include "metrics/family_table.h"

#include <array>

namespace qv {

namespace {

using namespace family;

// In catalogue order: the catalog lists each group's families in this order.
// clang-format off
constexpr std::array kFamilies{
    &kAgentBuildInfo, &kAgentUptimeSeconds,
    &kNginxUp, &kNginxConnectionsActive, &kNginxConnectionsReading, &kNginxConnectionsWriting,
    &kNginxConnectionsWaiting, &kNginxConnectionsAcceptedTotal, &kNginxConnectionsHandledTotal,
    &kNginxHttpRequestsTotal,
    &kAccessEventsTotal, &kHttpRequestsTotal, &kHttpStatusTotal, &kHttpStatusClassTotal, &kHttpMethodTotal,
    &kHttpServerRequestsTotal, &kHttpHostRequestsTotal, &kHttpSchemeRequestsTotal, &kHttpProtocolRequestsTotal,
    &kHttpServerPortRequestsTotal, &kHttpLocationRequestsTotal, &kHttpPolicyRequestsTotal,
    &kHttpUpstreamNameRequestsTotal, &kHttpSiteRequestsTotal, &kHttpRouteRequestsTotal, &kHttpCountryRequestsTotal,
    &kHttpNetworkRequestsTotal, &kHttpAsnRequestsTotal, &kHttpRegionRequestsTotal, &kHttpErrorEventsTotal,
    &kHttpErrorRatio, &kHttpRequestDurationSeconds, &kHttpRequestLengthBytes, &kHttpBytesSent, &kHttpBodyBytesSent,
    &kHttpCacheStatusTotal,
    &kTlsProtocolRequestsTotal, &kTlsCipherRequestsTotal, &kTlsSessionReuseTotal, &kTlsSessionReuseRatio,
    &kHttpZoneRequestsTotal, &kHttpZoneResponsesTotal, &kHttpZoneErrorRatio, &kHttpZoneBytesSentTotal,
    &kHttpZoneRequestTimeP50Seconds, &kHttpZoneRequestTimeP90Seconds, &kHttpZoneRequestTimeP95Seconds,
    &kHttpZoneRequestTimeP99Seconds, &kHttpLocationZoneRequestsTotal, &kHttpLocationZoneResponsesTotal,
    &kHttpLocationZoneErrorRatio, &kHttpLocationZoneRequestTimeP95Seconds, &kHttpPolicyZoneRequestsTotal,
    &kHttpPolicyZoneResponsesTotal, &kHttpPolicyZoneErrorRatio, &kHttpPolicyZoneRequestTimeP95Seconds,
    &kUpstreamRequestsTotal, &kUpstreamStatusTotal, &kUpstreamResponseDurationSeconds, &kUpstreamPeerRequestsTotal,
    &kUpstreamPeerResponsesTotal, &kUpstreamPeerFailRatio, &kUpstreamPeerResponseTimeP95Seconds,
    &kCacheRequestsTotal, &kCacheHitRatio, &kCacheMissRatio, &kCacheBypassRatio,
    &kWafEventsTotal, &kWafBlockedTotal, &kWafDetectedTotal, &kWafBlockedRatio, &kWafMessageMatchesTotal,
    &kWafRuleMatchesTotal, &kWafRuleFileMatchesTotal, &kWafCategoryEventsTotal, &kWafSeverityEventsTotal,
    &kWafActionEventsTotal, &kWafHttpStatusTotal, &kWafAnomalyScoreEventsTotal, &kWafAnomalyScoreSumTotal,
    &kWafAnomalyScore, &kWafParanoiaLevelMatchesTotal, &kWafTagMatchesTotal, &kWafCountryEventsTotal,
    &kWafNetworkEventsTotal, &kWafAsnEventsTotal, &kWafRegionEventsTotal,
    &kAccessParseErrorsTotal, &kWafAuditParseErrorsTotal, &kLogFileExists, &kLogFileSizeBytes, &kLogLastEventAgeSeconds,
    &kConfigTestsTotal, &kConfigReloadsTotal, &kConfigReloadFailuresTotal, &kConfigRollbacksTotal,
    &kConfigRollbackFailuresTotal, &kGeneratedConfigFiles, &kGeneratedConfigBytes,
    &kGeneratedConfigLastModifiedTimestampSeconds,
    &kUpstreamInventoryPeers, &kUpstreamHealthUp, &kUpstreamHealthStatus, &kUpstreamHealthLatencySeconds,
    &kUpstreamHealthConsecutiveFailures,
    &kSecurityRiskScore, &kSecurityAttackDiversity, &kSecurityHighSeverityEventsTotal,
    &kSecurityCrsMisconfigurationEventsTotal, &kSecurityFalsePositiveCandidatesTotal, &kSecurityAverageAnomalyScore,
    &kMetricCoverage,
    &kGeoEnabled, &kGeoLookupsTotal, &kGeoCacheHitsTotal, &kGeoCacheMissesTotal, &kGeoLookupErrorsTotal,
    &kGeoEventsTotal, &kGeoNetworkEventsTotal,
    &kExporterRunning, &kExporterRestartsTotal, &kHostNginxWorkers,
    &kHttpWafBlockStatusTotal, &kHttpBytesSentTotal, &kHttpBodyBytesSentTotal, &kHttpRequestLengthBytesTotal,
};
// clang-format on

constexpr bool namesAreUnique() {
  for (size_t i = 0; i < kFamilies.size(); ++i)
    for (size_t j = i + 1; j < kFamilies.size(); ++j)
      if (kFamilies[i]->name == kFamilies[j]->name) return false;
  return true;
}
static_assert(namesAreUnique(), "two metric families share a name");

}  // namespace

std::span<const MetricFamily* const> MetricFamilies() { return kFamilies; }

}  // namespace qv
