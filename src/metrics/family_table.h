// The metric families of the exposition, each declared once: the family
// writers name them, the catalog lists them.
#pragma once

#include <span>
#include <string_view>

#include "metrics/family.h"

namespace qv {

// Every family of the table, in catalogue order within each group.
std::span<const MetricFamily* const> MetricFamilies();

namespace family {

// Catalogue groups, by the subsystem that feeds their families.
namespace group {
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kNginxStubStatus = "nginx_stub_status";
inline constexpr std::string_view kHttpAccessLog = "http_access_log";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kHttpZoneEmulation = "http_zone_emulation";
inline constexpr std::string_view kUpstreamFromAccessLog = "upstream_from_access_log";
inline constexpr std::string_view kCache = "cache";
inline constexpr std::string_view kWafModsecurityAudit = "waf_modsecurity_audit";
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::string_view kConfigRuntime = "config_runtime";
inline constexpr std::string_view kActiveHealth = "active_health";
inline constexpr std::string_view kSecurityInsights = "security_insights";
inline constexpr std::string_view kMetricCoverage = "metric_coverage";
inline constexpr std::string_view kGeoip = "geoip";
inline constexpr std::string_view kProcesses = "processes";
// Written but left out of the catalog.
inline constexpr std::string_view kUnlisted = "";
}  // namespace group

inline constexpr MetricFamily kAgentBuildInfo{"quorvantil_agent_build_info", MetricType::Gauge,
                                              "Agent build information", group::kAgent};
inline constexpr MetricFamily kAgentUptimeSeconds{"quorvantil_agent_uptime_seconds", MetricType::Gauge,
                                                  "Agent uptime in seconds", group::kAgent};

inline constexpr MetricFamily kNginxUp{"quorvantil_nginx_up", MetricType::Gauge,
                                       "Status of the last nginx stub_status scrape", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsActive{"quorvantil_nginx_connections_active", MetricType::Gauge,
                                                      "Active nginx client connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsReading{"quorvantil_nginx_connections_reading", MetricType::Gauge,
                                                       "Nginx reading connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsWriting{"quorvantil_nginx_connections_writing", MetricType::Gauge,
                                                       "Nginx writing connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsWaiting{"quorvantil_nginx_connections_waiting", MetricType::Gauge,
                                                       "Nginx waiting connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsAcceptedTotal{"quorvantil_nginx_connections_accepted_total",
                                                             MetricType::Counter, "Accepted nginx client connections",
                                                             group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsHandledTotal{"quorvantil_nginx_connections_handled_total",
                                                            MetricType::Counter, "Handled nginx client connections",
                                                            group::kNginxStubStatus};
inline constexpr MetricFamily kNginxHttpRequestsTotal{"quorvantil_nginx_http_requests_total", MetricType::Counter,
                                                      "Nginx HTTP requests from stub_status", group::kNginxStubStatus};

inline constexpr MetricFamily kAccessEventsTotal{"quorvantil_access_events_total", MetricType::Counter,
                                                 "Parsed Quorvantil nginx access events", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpRequestsTotal{"quorvantil_http_requests_total", MetricType::Counter,
                                                 "HTTP requests by server/method/status class", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpStatusTotal{"quorvantil_http_status_total", MetricType::Counter,
                                               "HTTP responses by status", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpStatusClassTotal{"quorvantil_http_status_class_total", MetricType::Counter,
                                                    "HTTP responses by status class", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpMethodTotal{"quorvantil_http_method_total", MetricType::Counter,
                                               "HTTP requests by method", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpServerRequestsTotal{"quorvantil_http_server_requests_total", MetricType::Counter,
                                                       "HTTP requests by server name", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpHostRequestsTotal{"quorvantil_http_host_requests_total", MetricType::Counter,
                                                     "HTTP requests by normalized host", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpSchemeRequestsTotal{"quorvantil_http_scheme_requests_total", MetricType::Counter,
                                                       "HTTP requests by scheme", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpProtocolRequestsTotal{"quorvantil_http_protocol_requests_total", MetricType::Counter,
                                                         "HTTP requests by protocol", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpServerPortRequestsTotal{"quorvantil_http_server_port_requests_total",
                                                           MetricType::Counter, "HTTP requests by server port",
                                                           group::kHttpAccessLog};
inline constexpr MetricFamily kHttpLocationRequestsTotal{"quorvantil_http_location_requests_total", MetricType::Counter,
                                                         "HTTP requests by generated location label",
                                                         group::kHttpAccessLog};
inline constexpr MetricFamily kHttpPolicyRequestsTotal{"quorvantil_http_policy_requests_total", MetricType::Counter,
                                                       "HTTP requests by Quorvantil policy label",
                                                       group::kHttpAccessLog};
inline constexpr MetricFamily kHttpUpstreamNameRequestsTotal{
    "quorvantil_http_upstream_name_requests_total", MetricType::Counter, "HTTP requests by logical upstream name",
    group::kHttpAccessLog};
inline constexpr MetricFamily kHttpSiteRequestsTotal{"quorvantil_http_site_requests_total", MetricType::Counter,
                                                     "HTTP requests by Quorvantil site label", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpRouteRequestsTotal{"quorvantil_http_route_requests_total", MetricType::Counter,
                                                      "HTTP requests by Quorvantil route label", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpCountryRequestsTotal{"quorvantil_http_country_requests_total", MetricType::Counter,
                                                        "HTTP requests by GeoIP country", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpNetworkRequestsTotal{"quorvantil_http_network_requests_total", MetricType::Counter,
                                                        "HTTP requests by network type", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpAsnRequestsTotal{"quorvantil_http_asn_requests_total", MetricType::Counter,
                                                    "HTTP requests by GeoIP ASN", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpRegionRequestsTotal{"quorvantil_http_region_requests_total", MetricType::Counter,
                                                       "HTTP requests by GeoIP region", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpErrorEventsTotal{"quorvantil_http_error_events_total", MetricType::Counter,
                                                    "HTTP responses with status >= 400", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpErrorRatio{"quorvantil_http_error_ratio", MetricType::Gauge,
                                              "HTTP error event ratio", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpRequestDurationSeconds{
    "quorvantil_http_request_duration_seconds", MetricType::Histogram, "HTTP request duration from nginx access log",
    group::kHttpAccessLog};
inline constexpr MetricFamily kHttpRequestLengthBytes{"quorvantil_http_request_length_bytes", MetricType::Histogram,
                                                      "HTTP request length histogram", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpBytesSent{"quorvantil_http_bytes_sent", MetricType::Histogram,
                                             "HTTP response bytes sent histogram", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpBodyBytesSent{"quorvantil_http_body_bytes_sent", MetricType::Histogram,
                                                 "HTTP response body bytes histogram", group::kHttpAccessLog};
inline constexpr MetricFamily kHttpCacheStatusTotal{"quorvantil_http_cache_status_total", MetricType::Counter,
                                                    "HTTP cache status counts", group::kHttpAccessLog};

inline constexpr MetricFamily kTlsProtocolRequestsTotal{"quorvantil_tls_protocol_requests_total", MetricType::Counter,
                                                        "HTTP requests by TLS protocol from Quorvantil access log",
                                                        group::kTls};
inline constexpr MetricFamily kTlsCipherRequestsTotal{"quorvantil_tls_cipher_requests_total", MetricType::Counter,
                                                      "HTTP requests by TLS cipher from Quorvantil access log",
                                                      group::kTls};
inline constexpr MetricFamily kTlsSessionReuseTotal{"quorvantil_tls_session_reuse_total", MetricType::Counter,
                                                    "TLS session reuse state from Quorvantil access log", group::kTls};
inline constexpr MetricFamily kTlsSessionReuseRatio{"quorvantil_tls_session_reuse_ratio", MetricType::Gauge,
                                                    "TLS session reuse ratio from Quorvantil access log", group::kTls};

inline constexpr MetricFamily kHttpZoneRequestsTotal{"quorvantil_http_zone_requests_total", MetricType::Counter,
                                                     "HTTP requests by emulated nginx server zone",
                                                     group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneResponsesTotal{"quorvantil_http_zone_responses_total", MetricType::Counter,
                                                      "HTTP responses by emulated nginx server zone and status class",
                                                      group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneErrorRatio{"quorvantil_http_zone_error_ratio", MetricType::Gauge,
                                                  "HTTP error ratio by emulated nginx server zone",
                                                  group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneBytesSentTotal{"quorvantil_http_zone_bytes_sent_total", MetricType::Counter,
                                                      "HTTP bytes sent by emulated nginx server zone",
                                                      group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneRequestTimeP50Seconds{
    "quorvantil_http_zone_request_time_p50_seconds", MetricType::Gauge,
    "Approximate p50 request time by emulated nginx server zone", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneRequestTimeP90Seconds{
    "quorvantil_http_zone_request_time_p90_seconds", MetricType::Gauge,
    "Approximate p90 request time by emulated nginx server zone", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneRequestTimeP95Seconds{
    "quorvantil_http_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by emulated nginx server zone", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpZoneRequestTimeP99Seconds{
    "quorvantil_http_zone_request_time_p99_seconds", MetricType::Gauge,
    "Approximate p99 request time by emulated nginx server zone", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpLocationZoneRequestsTotal{
    "quorvantil_http_location_zone_requests_total", MetricType::Counter, "HTTP requests by Quorvantil location zone",
    group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpLocationZoneResponsesTotal{
    "quorvantil_http_location_zone_responses_total", MetricType::Counter,
    "HTTP responses by Quorvantil location zone and status class", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpLocationZoneErrorRatio{
    "quorvantil_http_location_zone_error_ratio", MetricType::Gauge, "HTTP error ratio by Quorvantil location zone",
    group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpLocationZoneRequestTimeP95Seconds{
    "quorvantil_http_location_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by Quorvantil location zone", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpPolicyZoneRequestsTotal{
    "quorvantil_http_policy_zone_requests_total", MetricType::Counter, "HTTP requests by Quorvantil policy zone",
    group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpPolicyZoneResponsesTotal{
    "quorvantil_http_policy_zone_responses_total", MetricType::Counter,
    "HTTP responses by Quorvantil policy zone and status class", group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpPolicyZoneErrorRatio{"quorvantil_http_policy_zone_error_ratio", MetricType::Gauge,
                                                        "HTTP error ratio by Quorvantil policy zone",
                                                        group::kHttpZoneEmulation};
inline constexpr MetricFamily kHttpPolicyZoneRequestTimeP95Seconds{
    "quorvantil_http_policy_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by Quorvantil policy zone", group::kHttpZoneEmulation};

inline constexpr MetricFamily kUpstreamRequestsTotal{"quorvantil_upstream_requests_total", MetricType::Counter,
                                                     "Upstream requests by upstream/status",
                                                     group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamStatusTotal{"quorvantil_upstream_status_total", MetricType::Counter,
                                                   "Upstream response status counts", group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamResponseDurationSeconds{
    "quorvantil_upstream_response_duration_seconds", MetricType::Histogram,
    "Upstream response duration from nginx access log", group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamPeerRequestsTotal{"quorvantil_upstream_peer_requests_total", MetricType::Counter,
                                                         "Upstream peer requests from access log",
                                                         group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamPeerResponsesTotal{
    "quorvantil_upstream_peer_responses_total", MetricType::Counter, "Upstream peer responses by status class",
    group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamPeerFailRatio{"quorvantil_upstream_peer_fail_ratio", MetricType::Gauge,
                                                     "Upstream peer fail ratio from access log",
                                                     group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamPeerResponseTimeP95Seconds{
    "quorvantil_upstream_peer_response_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 upstream response time by peer", group::kUpstreamFromAccessLog};

inline constexpr MetricFamily kCacheRequestsTotal{"quorvantil_cache_requests_total", MetricType::Counter,
                                                  "HTTP cache-classified requests", group::kCache};
inline constexpr MetricFamily kCacheHitRatio{"quorvantil_cache_hit_ratio", MetricType::Gauge, "HTTP cache hit ratio",
                                             group::kCache};
inline constexpr MetricFamily kCacheMissRatio{"quorvantil_cache_miss_ratio", MetricType::Gauge, "HTTP cache miss ratio",
                                              group::kCache};
inline constexpr MetricFamily kCacheBypassRatio{"quorvantil_cache_bypass_ratio", MetricType::Gauge,
                                                "HTTP cache bypass ratio", group::kCache};

inline constexpr MetricFamily kWafEventsTotal{"quorvantil_waf_events_total", MetricType::Counter,
                                              "ModSecurity audit transactions seen by Quorvantil",
                                              group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafBlockedTotal{"quorvantil_waf_blocked_total", MetricType::Counter,
                                               "Blocked WAF transactions", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafDetectedTotal{"quorvantil_waf_detected_total", MetricType::Counter,
                                                "Detected-only WAF transactions", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafBlockedRatio{"quorvantil_waf_blocked_ratio", MetricType::Gauge,
                                               "WAF blocked transaction ratio", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafMessageMatchesTotal{"quorvantil_waf_message_matches_total", MetricType::Counter,
                                                      "Total ModSecurity rule message matches",
                                                      group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafRuleMatchesTotal{"quorvantil_waf_rule_matches_total", MetricType::Counter,
                                                   "WAF rule matches by rule id", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafRuleFileMatchesTotal{"quorvantil_waf_rule_file_matches_total", MetricType::Counter,
                                                       "WAF rule matches by CRS rule file",
                                                       group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafCategoryEventsTotal{"quorvantil_waf_category_events_total", MetricType::Counter,
                                                      "WAF events by normalized category", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafSeverityEventsTotal{"quorvantil_waf_severity_events_total", MetricType::Counter,
                                                      "WAF events by ModSecurity severity",
                                                      group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafActionEventsTotal{"quorvantil_waf_action_events_total", MetricType::Counter,
                                                    "WAF events by action", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafHttpStatusTotal{"quorvantil_waf_http_status_total", MetricType::Counter,
                                                  "WAF audit events by response status", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafAnomalyScoreEventsTotal{
    "quorvantil_waf_anomaly_score_events_total", MetricType::Counter, "WAF audit events by inbound anomaly score",
    group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafAnomalyScoreSumTotal{"quorvantil_waf_anomaly_score_sum_total", MetricType::Counter,
                                                       "Sum of inbound anomaly scores", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafAnomalyScore{"quorvantil_waf_anomaly_score", MetricType::Histogram,
                                               "WAF inbound anomaly score histogram", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafParanoiaLevelMatchesTotal{"quorvantil_waf_paranoia_level_matches_total",
                                                            MetricType::Counter, "WAF matches by CRS paranoia level",
                                                            group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafTagMatchesTotal{"quorvantil_waf_tag_matches_total", MetricType::Counter,
                                                  "WAF matches by normalized tag", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafCountryEventsTotal{"quorvantil_waf_country_events_total", MetricType::Counter,
                                                     "WAF events by GeoIP country", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafNetworkEventsTotal{"quorvantil_waf_network_events_total", MetricType::Counter,
                                                     "WAF events by network type", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafAsnEventsTotal{"quorvantil_waf_asn_events_total", MetricType::Counter,
                                                 "WAF events by GeoIP ASN", group::kWafModsecurityAudit};
inline constexpr MetricFamily kWafRegionEventsTotal{"quorvantil_waf_region_events_total", MetricType::Counter,
                                                    "WAF events by GeoIP region", group::kWafModsecurityAudit};

inline constexpr MetricFamily kAccessParseErrorsTotal{"quorvantil_access_parse_errors_total", MetricType::Counter,
                                                      "Quorvantil nginx access log parse errors", group::kLogs};
inline constexpr MetricFamily kWafAuditParseErrorsTotal{"quorvantil_waf_audit_parse_errors_total", MetricType::Counter,
                                                        "ModSecurity audit log parse errors", group::kLogs};
inline constexpr MetricFamily kLogFileExists{"quorvantil_log_file_exists", MetricType::Gauge,
                                             "Whether an Quorvantil log file exists", group::kLogs};
inline constexpr MetricFamily kLogFileSizeBytes{"quorvantil_log_file_size_bytes", MetricType::Gauge,
                                                "Quorvantil log file size", group::kLogs};
inline constexpr MetricFamily kLogLastEventAgeSeconds{"quorvantil_log_last_event_age_seconds", MetricType::Gauge,
                                                      "Age of the last parsed event for this log", group::kLogs};

inline constexpr MetricFamily kConfigTestsTotal{"quorvantil_config_tests_total", MetricType::Counter,
                                                "Nginx configuration tests executed by Quorvantil",
                                                group::kConfigRuntime};
inline constexpr MetricFamily kConfigReloadsTotal{"quorvantil_config_reloads_total", MetricType::Counter,
                                                  "Successful safe nginx reloads executed by Quorvantil",
                                                  group::kConfigRuntime};
inline constexpr MetricFamily kConfigReloadFailuresTotal{"quorvantil_config_reload_failures_total", MetricType::Counter,
                                                         "Failed safe nginx reloads", group::kConfigRuntime};
inline constexpr MetricFamily kConfigRollbacksTotal{"quorvantil_config_rollbacks_total", MetricType::Counter,
                                                    "Successful generated-config rollbacks", group::kConfigRuntime};
inline constexpr MetricFamily kConfigRollbackFailuresTotal{"quorvantil_config_rollback_failures_total",
                                                           MetricType::Counter, "Failed generated-config rollbacks",
                                                           group::kConfigRuntime};
inline constexpr MetricFamily kGeneratedConfigFiles{"quorvantil_generated_config_files", MetricType::Gauge,
                                                    "Generated nginx configuration files managed by Quorvantil",
                                                    group::kConfigRuntime};
inline constexpr MetricFamily kGeneratedConfigBytes{"quorvantil_generated_config_bytes", MetricType::Gauge,
                                                    "Generated nginx configuration bytes managed by Quorvantil",
                                                    group::kConfigRuntime};
inline constexpr MetricFamily kGeneratedConfigLastModifiedTimestampSeconds{
    "quorvantil_generated_config_last_modified_timestamp_seconds", MetricType::Gauge,
    "Last generated config modification time", group::kConfigRuntime};

inline constexpr MetricFamily kUpstreamInventoryPeers{"quorvantil_upstream_inventory_peers", MetricType::Gauge,
                                                      "Configured upstream peers discovered by Quorvantil",
                                                      group::kActiveHealth};
inline constexpr MetricFamily kUpstreamHealthUp{"quorvantil_upstream_health_up", MetricType::Gauge,
                                                "Active Quorvantil upstream health state", group::kActiveHealth};
inline constexpr MetricFamily kUpstreamHealthStatus{"quorvantil_upstream_health_status", MetricType::Gauge,
                                                    "Active Quorvantil upstream health HTTP status",
                                                    group::kActiveHealth};
inline constexpr MetricFamily kUpstreamHealthLatencySeconds{
    "quorvantil_upstream_health_latency_seconds", MetricType::Gauge, "Active Quorvantil upstream health latency",
    group::kActiveHealth};
inline constexpr MetricFamily kUpstreamHealthConsecutiveFailures{
    "quorvantil_upstream_health_consecutive_failures", MetricType::Gauge, "Consecutive upstream health failures",
    group::kActiveHealth};

inline constexpr MetricFamily kSecurityRiskScore{"quorvantil_security_risk_score", MetricType::Gauge,
                                                 "Quorvantil calculated security risk score 0-100",
                                                 group::kSecurityInsights};
inline constexpr MetricFamily kSecurityAttackDiversity{"quorvantil_security_attack_diversity", MetricType::Gauge,
                                                       "Count of distinct high-level attack categories",
                                                       group::kSecurityInsights};
inline constexpr MetricFamily kSecurityHighSeverityEventsTotal{"quorvantil_security_high_severity_events_total",
                                                               MetricType::Counter, "High severity WAF message events",
                                                               group::kSecurityInsights};
inline constexpr MetricFamily kSecurityCrsMisconfigurationEventsTotal{
    "quorvantil_security_crs_misconfiguration_events_total", MetricType::Counter,
    "CRS misconfiguration events such as rule 901001", group::kSecurityInsights};
inline constexpr MetricFamily kSecurityFalsePositiveCandidatesTotal{
    "quorvantil_security_false_positive_candidates_total", MetricType::Counter,
    "WAF events that deserve false-positive/noise review", group::kSecurityInsights};
inline constexpr MetricFamily kSecurityAverageAnomalyScore{
    "quorvantil_security_average_anomaly_score", MetricType::Gauge,
    "Average inbound anomaly score across scoring WAF events", group::kSecurityInsights};

inline constexpr MetricFamily kMetricCoverage{"quorvantil_metric_coverage", MetricType::Gauge,
                                              "Static Quorvantil metric coverage capability map",
                                              group::kMetricCoverage};

inline constexpr MetricFamily kGeoEnabled{"quorvantil_geo_enabled", MetricType::Gauge,
                                          "Whether GeoIP enrichment is enabled", group::kGeoip};
inline constexpr MetricFamily kGeoLookupsTotal{"quorvantil_geo_lookups_total", MetricType::Counter,
                                               "GeoIP lookups performed by Quorvantil", group::kGeoip};
inline constexpr MetricFamily kGeoCacheHitsTotal{"quorvantil_geo_cache_hits_total", MetricType::Counter,
                                                 "GeoIP lookup cache hits", group::kGeoip};
inline constexpr MetricFamily kGeoCacheMissesTotal{"quorvantil_geo_cache_misses_total", MetricType::Counter,
                                                   "GeoIP lookup cache misses", group::kGeoip};
inline constexpr MetricFamily kGeoLookupErrorsTotal{"quorvantil_geo_lookup_errors_total", MetricType::Counter,
                                                    "GeoIP lookup errors", group::kGeoip};
inline constexpr MetricFamily kGeoEventsTotal{"quorvantil_geo_events_total", MetricType::Counter,
                                              "All enriched events by country", group::kGeoip};
inline constexpr MetricFamily kGeoNetworkEventsTotal{"quorvantil_geo_network_events_total", MetricType::Counter,
                                                     "All enriched events by network type", group::kGeoip};

inline constexpr MetricFamily kExporterRunning{"quorvantil_exporter_running", MetricType::Gauge,
                                               "Whether nginx-prometheus-exporter child process is running",
                                               group::kProcesses};
inline constexpr MetricFamily kExporterRestartsTotal{"quorvantil_exporter_restarts_total", MetricType::Counter,
                                                     "nginx-prometheus-exporter restarts", group::kProcesses};
inline constexpr MetricFamily kHostNginxWorkers{"quorvantil_host_nginx_workers", MetricType::Gauge,
                                                "Detected nginx worker processes", group::kProcesses};

inline constexpr MetricFamily kHttpWafBlockStatusTotal{"quorvantil_http_waf_block_status_total", MetricType::Counter,
                                                       "HTTP 403 responses seen in Quorvantil access log",
                                                       group::kUnlisted};
inline constexpr MetricFamily kHttpBytesSentTotal{"quorvantil_http_bytes_sent_total", MetricType::Counter,
                                                  "HTTP bytes sent", group::kUnlisted};
inline constexpr MetricFamily kHttpBodyBytesSentTotal{"quorvantil_http_body_bytes_sent_total", MetricType::Counter,
                                                      "HTTP body bytes sent", group::kUnlisted};
inline constexpr MetricFamily kHttpRequestLengthBytesTotal{
    "quorvantil_http_request_length_bytes_total", MetricType::Counter, "HTTP request length bytes", group::kUnlisted};

}  // namespace family
}  // namespace qv
