/*
 * Lists pointers to the family constants in one compile-time array and hands it out as a span,
 * which MetricCatalog walks to group the names. The family writers do not go through this table:
 * they use the constants directly. A family declared in family_table.h but not added here would
 * thus still be exposed when written, yet be absent from the catalog and from the duplicate check.
 * The pointers stay valid for the whole run, since the constants have static storage.
 */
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
    &kNginxHTTPRequestsTotal,
    &kAccessEventsTotal, &kHTTPRequestsTotal, &kHTTPStatusTotal, &kHTTPStatusClassTotal, &kHTTPMethodTotal,
    &kHTTPServerRequestsTotal, &kHTTPHostRequestsTotal, &kHTTPSchemeRequestsTotal, &kHTTPProtocolRequestsTotal,
    &kHTTPServerPortRequestsTotal, &kHTTPLocationRequestsTotal, &kHTTPPolicyRequestsTotal,
    &kHTTPUpstreamNameRequestsTotal, &kHTTPSiteRequestsTotal, &kHTTPRouteRequestsTotal, &kHTTPCountryRequestsTotal,
    &kHTTPNetworkRequestsTotal, &kHTTPASNRequestsTotal, &kHTTPRegionRequestsTotal, &kHTTPErrorEventsTotal,
    &kHTTPErrorRatio, &kHTTPRequestDurationSeconds, &kHTTPRequestLengthBytes, &kHTTPBytesSent, &kHTTPBodyBytesSent,
    &kHTTPCacheStatusTotal,
    &kTLSProtocolRequestsTotal, &kTLSCipherRequestsTotal, &kTLSSessionReuseTotal, &kTLSSessionReuseRatio,
    &kHTTPZoneRequestsTotal, &kHTTPZoneResponsesTotal, &kHTTPZoneErrorRatio, &kHTTPZoneBytesSentTotal,
    &kHTTPZoneRequestTimeP50Seconds, &kHTTPZoneRequestTimeP90Seconds, &kHTTPZoneRequestTimeP95Seconds,
    &kHTTPZoneRequestTimeP99Seconds, &kHTTPLocationZoneRequestsTotal, &kHTTPLocationZoneResponsesTotal,
    &kHTTPLocationZoneErrorRatio, &kHTTPLocationZoneRequestTimeP95Seconds, &kHTTPPolicyZoneRequestsTotal,
    &kHTTPPolicyZoneResponsesTotal, &kHTTPPolicyZoneErrorRatio, &kHTTPPolicyZoneRequestTimeP95Seconds,
    &kUpstreamRequestsTotal, &kUpstreamStatusTotal, &kUpstreamResponseDurationSeconds, &kUpstreamPeerRequestsTotal,
    &kUpstreamPeerResponsesTotal, &kUpstreamPeerFailRatio, &kUpstreamPeerResponseTimeP95Seconds,
    &kCacheRequestsTotal, &kCacheHitRatio, &kCacheMissRatio, &kCacheBypassRatio,
    &kWAFEventsTotal, &kWAFBlockedTotal, &kWAFDetectedTotal, &kWAFBlockedRatio, &kWAFMessageMatchesTotal,
    &kWAFRuleMatchesTotal, &kWAFRuleFileMatchesTotal, &kWAFCategoryEventsTotal, &kWAFSeverityEventsTotal,
    &kWAFActionEventsTotal, &kWAFHTTPStatusTotal, &kWAFAnomalyScoreEventsTotal, &kWAFAnomalyScoreSumTotal,
    &kWAFAnomalyScore, &kWAFParanoiaLevelMatchesTotal, &kWAFTagMatchesTotal, &kWAFCountryEventsTotal,
    &kWAFNetworkEventsTotal, &kWAFASNEventsTotal, &kWAFRegionEventsTotal,
    &kAccessParseErrorsTotal, &kWAFAuditParseErrorsTotal, &kLogFileExists, &kLogFileSizeBytes, &kLogLastEventAgeSeconds,
    &kLogReadBytesTotal, &kLogLagBytes, &kLogRotationsTotal, &kLogTruncationsTotal, &kLogLinesCutTotal,
    &kLogMessagesOmittedTotal, &kLogOffsetSaveFailing,
    &kTelemetryLabelOverflowTotal,
    &kConfigTestsTotal, &kConfigReloadsTotal, &kConfigReloadFailuresTotal, &kConfigRollbacksTotal,
    &kConfigRollbackFailuresTotal, &kGeneratedConfigFiles, &kGeneratedConfigBytes,
    &kGeneratedConfigLastModifiedTimestampSeconds,
    &kUpstreamInventoryPeers, &kUpstreamHealthUp, &kUpstreamHealthStatus, &kUpstreamHealthLatencySeconds,
    &kUpstreamHealthConsecutiveFailures,
    &kSecurityRiskScore, &kSecurityAttackDiversity, &kSecurityHighSeverityEventsTotal,
    &kSecurityCRSMisconfigurationEventsTotal, &kSecurityFalsePositiveCandidatesTotal, &kSecurityAverageAnomalyScore,
    &kMetricCoverage,
    &kGeoEnabled, &kGeoLookupsTotal, &kGeoCacheHitsTotal, &kGeoCacheMissesTotal, &kGeoLookupErrorsTotal,
    &kGeoEventsTotal, &kGeoNetworkEventsTotal,
    &kExporterRunning, &kExporterRestartsTotal, &kHostNginxWorkers,
    &kHTTPWAFBlockStatusTotal, &kHTTPBytesSentTotal, &kHTTPBodyBytesSentTotal, &kHTTPRequestLengthBytesTotal,
};
// clang-format on

constexpr bool namesAreUnique() {
  // Compares each pair once by starting j after i: three entries give the pairs 0-1, 0-2 and 1-2.
  // Listing the same pointer twice fails as well, because its name equals itself. Base names alone
  // are compared, so the _bucket, _sum and _count names of a histogram are outside this check.
  for (size_t i = 0; i < kFamilies.size(); ++i)
    for (size_t j = i + 1; j < kFamilies.size(); ++j)
      if (kFamilies[i]->name == kFamilies[j]->name) return false;
  return true;
}
// Evaluated during compilation, so a duplicate stops the build. Two families of one name could not
// be told apart in a scrape.
static_assert(namesAreUnique(), "two metric families share a name");

}  // namespace

// The span points at the static array and copies nothing, so callers may keep it. Its order
// decides the order of names within a catalog group, but not the order of the exposition.
std::span<const MetricFamily* const> metricFamilies() { return kFamilies; }

}  // namespace qv
