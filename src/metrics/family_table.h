// The metric families of the exposition, each declared once: the family
// writers name them, the catalog lists them.
#pragma once

#include <span>
#include <string_view>

#include "metrics/family.h"

namespace qv {

// Every family of the table, in catalogue order within each group.
std::span<const MetricFamily* const> metricFamilies();

namespace family {

// Catalogue groups, by the subsystem that feeds their families.
namespace group {
// These strings are the keys of the map that MetricCatalog returns, so changing one renames the
// group for whoever reads the catalog. Their order here has no effect there: std::map sorts its
// keys, which puts active_health before agent.
inline constexpr std::string_view kAgent = "agent";
inline constexpr std::string_view kNginxStubStatus = "nginx_stub_status";
inline constexpr std::string_view kHTTPAccessLog = "http_access_log";
inline constexpr std::string_view kTLS = "tls";
// Covers the server, location and policy zone families, which emitServerZones and emitZoneBlock
// write from summaries of the request series.
inline constexpr std::string_view kHTTPZoneEmulation = "http_zone_emulation";
// Upstream figures derived from logged traffic. Results of the agent's own health checks belong to
// kActiveHealth, so the same upstream can show up in both groups.
inline constexpr std::string_view kUpstreamFromAccessLog = "upstream_from_access_log";
inline constexpr std::string_view kCache = "cache";
inline constexpr std::string_view kWAFModSecurityAudit = "waf_modsecurity_audit";
// Besides the per-log file and reader figures, this group takes the parse error counters and the
// label overflow counter.
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::string_view kConfigRuntime = "config_runtime";
inline constexpr std::string_view kActiveHealth = "active_health";
inline constexpr std::string_view kSecurityInsights = "security_insights";
// Shares its identifier with the family kMetricCoverage in the enclosing namespace. The group::
// prefix is therefore required where a family names its group; the bare name would find the family
// once that is declared.
inline constexpr std::string_view kMetricCoverage = "metric_coverage";
inline constexpr std::string_view kGeoIP = "geoip";
inline constexpr std::string_view kProcesses = "processes";
// Written but left out of the catalog.
inline constexpr std::string_view kUnlisted = "";
}  // namespace group

// The value is a constant 1 and the facts are in the build and version labels, so multiplying
// another series by this one in a query attaches the labels without changing the number. As for
// all constants below, the string views point at literals, which live as long as the program.
// Counter names end in _total and gauge names do not; keep to that when adding a family.
inline constexpr MetricFamily kAgentBuildInfo{"quorvantil_agent_build_info", MetricType::Gauge,
                                              "Agent build information", group::kAgent};
// Computed as the time from the snapshot's Started to the scrape time, divided by 1e9. It is a
// gauge because it falls back when the agent restarts.
inline constexpr MetricFamily kAgentUptimeSeconds{"quorvantil_agent_uptime_seconds", MetricType::Gauge,
                                                  "Agent uptime in seconds", group::kAgent};

// Tells whether the other stub_status figures are current: emitNginxAndExporter writes those even
// when this one reports a failed scrape.
inline constexpr MetricFamily kNginxUp{"quorvantil_nginx_up", MetricType::Gauge,
                                       "Status of the last nginx stub_status scrape", group::kNginxStubStatus};
// nginx counts idle keep-alive connections as active, so this figure already contains the waiting
// ones. Adding kNginxConnectionsWaiting to it would count them twice.
inline constexpr MetricFamily kNginxConnectionsActive{"quorvantil_nginx_connections_active", MetricType::Gauge,
                                                      "Active nginx client connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsReading{"quorvantil_nginx_connections_reading", MetricType::Gauge,
                                                       "Nginx reading connections", group::kNginxStubStatus};
inline constexpr MetricFamily kNginxConnectionsWriting{"quorvantil_nginx_connections_writing", MetricType::Gauge,
                                                       "Nginx writing connections", group::kNginxStubStatus};
// A high value is normal with keep-alive clients, as these connections are idle between requests.
inline constexpr MetricFamily kNginxConnectionsWaiting{"quorvantil_nginx_connections_waiting", MetricType::Gauge,
                                                       "Nginx waiting connections", group::kNginxStubStatus};
// The number comes from nginx itself, so it starts again when nginx restarts and not when the
// agent does.
inline constexpr MetricFamily kNginxConnectionsAcceptedTotal{"quorvantil_nginx_connections_accepted_total",
                                                             MetricType::Counter, "Accepted nginx client connections",
                                                             group::kNginxStubStatus};
// Falls behind the accepted count when nginx drops connections at a resource limit: 1000 accepted
// and 990 handled means 10 dropped.
inline constexpr MetricFamily kNginxConnectionsHandledTotal{"quorvantil_nginx_connections_handled_total",
                                                            MetricType::Counter, "Handled nginx client connections",
                                                            group::kNginxStubStatus};
// One connection can carry several requests, so this can exceed the handled connections. It is
// counted by nginx and not from the access log; do not add it to kHTTPRequestsTotal, which covers
// requests from the other source.
inline constexpr MetricFamily kNginxHTTPRequestsTotal{"quorvantil_nginx_http_requests_total", MetricType::Counter,
                                                      "Nginx HTTP requests from stub_status", group::kNginxStubStatus};

// Counts parsed lines. Lines that could not be parsed have a counter of their own,
// kAccessParseErrorsTotal, in the logs group.
inline constexpr MetricFamily kAccessEventsTotal{"quorvantil_access_events_total", MetricType::Counter,
                                                 "Parsed Quorvantil nginx access events", group::kHTTPAccessLog};
// Splits requests along several labels at once, so a total for one server is a sum over its
// methods and status classes. The families that follow split by one property instead.
inline constexpr MetricFamily kHTTPRequestsTotal{"quorvantil_http_requests_total", MetricType::Counter,
                                                 "HTTP requests by server/method/status class", group::kHTTPAccessLog};
// Breakdowns such as this one, by class and by method are different cuts through the same kind of
// event. Adding values across two of these families would count a response more than once.
inline constexpr MetricFamily kHTTPStatusTotal{"quorvantil_http_status_total", MetricType::Counter,
                                               "HTTP responses by status", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPStatusClassTotal{"quorvantil_http_status_class_total", MetricType::Counter,
                                                    "HTTP responses by status class", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPMethodTotal{"quorvantil_http_method_total", MetricType::Counter,
                                               "HTTP requests by method", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPServerRequestsTotal{"quorvantil_http_server_requests_total", MetricType::Counter,
                                                       "HTTP requests by server name", group::kHTTPAccessLog};
// Separate from the server name: the host is what the client asked for, after normalizing, while
// the server name belongs to the nginx configuration.
inline constexpr MetricFamily kHTTPHostRequestsTotal{"quorvantil_http_host_requests_total", MetricType::Counter,
                                                     "HTTP requests by normalized host", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPSchemeRequestsTotal{"quorvantil_http_scheme_requests_total", MetricType::Counter,
                                                       "HTTP requests by scheme", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPProtocolRequestsTotal{"quorvantil_http_protocol_requests_total", MetricType::Counter,
                                                         "HTTP requests by protocol", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPServerPortRequestsTotal{"quorvantil_http_server_port_requests_total",
                                                           MetricType::Counter, "HTTP requests by server port",
                                                           group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPLocationRequestsTotal{"quorvantil_http_location_requests_total", MetricType::Counter,
                                                         "HTTP requests by generated location label",
                                                         group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPPolicyRequestsTotal{"quorvantil_http_policy_requests_total", MetricType::Counter,
                                                       "HTTP requests by Quorvantil policy label",
                                                       group::kHTTPAccessLog};
// Uses the logical upstream name and stays in the access log group. Figures about how upstreams
// answered are in the upstream_from_access_log group.
inline constexpr MetricFamily kHTTPUpstreamNameRequestsTotal{
    "quorvantil_http_upstream_name_requests_total", MetricType::Counter, "HTTP requests by logical upstream name",
    group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPSiteRequestsTotal{"quorvantil_http_site_requests_total", MetricType::Counter,
                                                     "HTTP requests by Quorvantil site label", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPRouteRequestsTotal{"quorvantil_http_route_requests_total", MetricType::Counter,
                                                      "HTTP requests by Quorvantil route label", group::kHTTPAccessLog};
// Counts requests by country, where kWAFCountryEventsTotal counts WAF events and kGeoEventsTotal
// all enriched events. The three have different totals by design and are not interchangeable.
inline constexpr MetricFamily kHTTPCountryRequestsTotal{"quorvantil_http_country_requests_total", MetricType::Counter,
                                                        "HTTP requests by GeoIP country", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPNetworkRequestsTotal{"quorvantil_http_network_requests_total", MetricType::Counter,
                                                        "HTTP requests by network type", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPASNRequestsTotal{"quorvantil_http_asn_requests_total", MetricType::Counter,
                                                    "HTTP requests by GeoIP ASN", group::kHTTPAccessLog};
inline constexpr MetricFamily kHTTPRegionRequestsTotal{"quorvantil_http_region_requests_total", MetricType::Counter,
                                                       "HTTP requests by GeoIP region", group::kHTTPAccessLog};
// The bound includes 400 itself and covers client as well as server errors: 404 and 502 both
// count, 399 does not.
inline constexpr MetricFamily kHTTPErrorEventsTotal{"quorvantil_http_error_events_total", MetricType::Counter,
                                                    "HTTP responses with status >= 400", group::kHTTPAccessLog};
// A ratio can fall, hence a gauge. It is a figure for the whole access summary; for a time window,
// divide the growth of the error counter by the growth of the request counter.
inline constexpr MetricFamily kHTTPErrorRatio{"quorvantil_http_error_ratio", MetricType::Gauge,
                                              "HTTP error event ratio", group::kHTTPAccessLog};
// A histogram is declared once by its base name but appears in a scrape as
// quorvantil_http_request_duration_seconds_bucket, _sum and _count. sampleTypeName gives counter
// as the TYPE of these parts, and the catalog lists the base name alone.
inline constexpr MetricFamily kHTTPRequestDurationSeconds{
    "quorvantil_http_request_duration_seconds", MetricType::Histogram, "HTTP request duration from nginx access log",
    group::kHTTPAccessLog};
// Its parts end in _bucket, _sum and _count, so they do not collide with
// kHTTPRequestLengthBytesTotal, whose name is this base name plus _total.
inline constexpr MetricFamily kHTTPRequestLengthBytes{"quorvantil_http_request_length_bytes", MetricType::Histogram,
                                                      "HTTP request length histogram", group::kHTTPAccessLog};
// The base name must stay different from kHTTPBytesSentTotal, which adds _total. The duplicate
// check in family_table.cpp compares these two strings in full and accepts them.
inline constexpr MetricFamily kHTTPBytesSent{"quorvantil_http_bytes_sent", MetricType::Histogram,
                                             "HTTP response bytes sent histogram", group::kHTTPAccessLog};
// In nginx the body size leaves out the response header, so for one response it does not exceed
// the bytes sent that the family above records.
inline constexpr MetricFamily kHTTPBodyBytesSent{"quorvantil_http_body_bytes_sent", MetricType::Histogram,
                                                 "HTTP response body bytes histogram", group::kHTTPAccessLog};
// Gives plain counts per cache status. The ratios in the cache group are computed by emitCache
// from the summary's ByCacheStatus map.
inline constexpr MetricFamily kHTTPCacheStatusTotal{"quorvantil_http_cache_status_total", MetricType::Counter,
                                                    "HTTP cache status counts", group::kHTTPAccessLog};

inline constexpr MetricFamily kTLSProtocolRequestsTotal{"quorvantil_tls_protocol_requests_total", MetricType::Counter,
                                                        "HTTP requests by TLS protocol from Quorvantil access log",
                                                        group::kTLS};
inline constexpr MetricFamily kTLSCipherRequestsTotal{"quorvantil_tls_cipher_requests_total", MetricType::Counter,
                                                      "HTTP requests by TLS cipher from Quorvantil access log",
                                                      group::kTLS};
// Counts requests per reuse state, from which a ratio over a chosen time window can be worked out;
// the gauge below gives a ready-made one.
inline constexpr MetricFamily kTLSSessionReuseTotal{"quorvantil_tls_session_reuse_total", MetricType::Counter,
                                                    "TLS session reuse state from Quorvantil access log", group::kTLS};
// The one gauge in the tls group, because a ratio moves both ways.
inline constexpr MetricFamily kTLSSessionReuseRatio{"quorvantil_tls_session_reuse_ratio", MetricType::Gauge,
                                                    "TLS session reuse ratio from Quorvantil access log", group::kTLS};

// Carries a zone label, with one sample for each summary that httpZonesFromSnapshot makes from the
// HTTP series. The zones are computed by the agent from its own series and not read from nginx.
inline constexpr MetricFamily kHTTPZoneRequestsTotal{"quorvantil_http_zone_requests_total", MetricType::Counter,
                                                     "HTTP requests by emulated nginx server zone",
                                                     group::kHTTPZoneEmulation};
// Adds status_class to the zone label. statusClassLoop writes one sample per class present in the
// summary, so a class that has not occurred may have no series at all rather than a zero.
inline constexpr MetricFamily kHTTPZoneResponsesTotal{"quorvantil_http_zone_responses_total", MetricType::Counter,
                                                      "HTTP responses by emulated nginx server zone and status class",
                                                      group::kHTTPZoneEmulation};
// Ratios of several zones cannot be averaged without weights. With 100 requests at 0.10 and 900 at
// 0.00, the true ratio is 10 / 1000 = 0.01, while the plain mean says 0.05.
inline constexpr MetricFamily kHTTPZoneErrorRatio{"quorvantil_http_zone_error_ratio", MetricType::Gauge,
                                                  "HTTP error ratio by emulated nginx server zone",
                                                  group::kHTTPZoneEmulation};
// Server zones alone have a byte counter; emitZoneBlock writes none for location and policy zones.
inline constexpr MetricFamily kHTTPZoneBytesSentTotal{"quorvantil_http_zone_bytes_sent_total", MetricType::Counter,
                                                      "HTTP bytes sent by emulated nginx server zone",
                                                      group::kHTTPZoneEmulation};
// The percentile is worked out before the scrape and exposed as a finished number. Percentiles of
// two zones cannot be combined into one for both; that would need the histogram buckets of
// kHTTPRequestDurationSeconds.
inline constexpr MetricFamily kHTTPZoneRequestTimeP50Seconds{
    "quorvantil_http_zone_request_time_p50_seconds", MetricType::Gauge,
    "Approximate p50 request time by emulated nginx server zone", group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPZoneRequestTimeP90Seconds{
    "quorvantil_http_zone_request_time_p90_seconds", MetricType::Gauge,
    "Approximate p90 request time by emulated nginx server zone", group::kHTTPZoneEmulation};
// The one percentile that location and policy zones report too, which makes it the figure to use
// when comparing the three kinds of zone.
inline constexpr MetricFamily kHTTPZoneRequestTimeP95Seconds{
    "quorvantil_http_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by emulated nginx server zone", group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPZoneRequestTimeP99Seconds{
    "quorvantil_http_zone_request_time_p99_seconds", MetricType::Gauge,
    "Approximate p99 request time by emulated nginx server zone", group::kHTTPZoneEmulation};
// Carries a location label instead of zone. This family and the three after it are bound together
// in kLocationBlock, whose order differs from the order here: requests, error ratio, p95,
// responses.
inline constexpr MetricFamily kHTTPLocationZoneRequestsTotal{
    "quorvantil_http_location_zone_requests_total", MetricType::Counter, "HTTP requests by Quorvantil location zone",
    group::kHTTPZoneEmulation};
// The labels are location and status_class, the latter added on a copy of the label set by
// statusClassLoop.
inline constexpr MetricFamily kHTTPLocationZoneResponsesTotal{
    "quorvantil_http_location_zone_responses_total", MetricType::Counter,
    "HTTP responses by Quorvantil location zone and status class", group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPLocationZoneErrorRatio{
    "quorvantil_http_location_zone_error_ratio", MetricType::Gauge, "HTTP error ratio by Quorvantil location zone",
    group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPLocationZoneRequestTimeP95Seconds{
    "quorvantil_http_location_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by Quorvantil location zone", group::kHTTPZoneEmulation};
// The policy counterpart of the location families, written by the same emitZoneBlock through
// kPolicyBlock and labelled policy. A figure added to one kind of zone needs a new field in
// ZoneBlock and a family for both.
inline constexpr MetricFamily kHTTPPolicyZoneRequestsTotal{
    "quorvantil_http_policy_zone_requests_total", MetricType::Counter, "HTTP requests by Quorvantil policy zone",
    group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPPolicyZoneResponsesTotal{
    "quorvantil_http_policy_zone_responses_total", MetricType::Counter,
    "HTTP responses by Quorvantil policy zone and status class", group::kHTTPZoneEmulation};
inline constexpr MetricFamily kHTTPPolicyZoneErrorRatio{"quorvantil_http_policy_zone_error_ratio", MetricType::Gauge,
                                                        "HTTP error ratio by Quorvantil policy zone",
                                                        group::kHTTPZoneEmulation};
// Seconds, as for the other request times; the value is passed on from the summary without
// conversion.
inline constexpr MetricFamily kHTTPPolicyZoneRequestTimeP95Seconds{
    "quorvantil_http_policy_zone_request_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 request time by Quorvantil policy zone", group::kHTTPZoneEmulation};

// Split by upstream and status together, so one upstream's total is a sum over its statuses.
inline constexpr MetricFamily kUpstreamRequestsTotal{"quorvantil_upstream_requests_total", MetricType::Counter,
                                                     "Upstream requests by upstream/status",
                                                     group::kUpstreamFromAccessLog};
inline constexpr MetricFamily kUpstreamStatusTotal{"quorvantil_upstream_status_total", MetricType::Counter,
                                                   "Upstream response status counts", group::kUpstreamFromAccessLog};
// Exposed as _bucket, _sum and _count under this base name. Dividing the growth of _sum by the
// growth of _count gives the mean response time for a window: 12 seconds over 48 responses is
// 0.25.
inline constexpr MetricFamily kUpstreamResponseDurationSeconds{
    "quorvantil_upstream_response_duration_seconds", MetricType::Histogram,
    "Upstream response duration from nginx access log", group::kUpstreamFromAccessLog};
// Despite the word peer in the name, emitUpstreamPeers labels the sample with upstream alone.
// Matching it with the active health families, which also have a peer label, has to be done on
// upstream.
inline constexpr MetricFamily kUpstreamPeerRequestsTotal{"quorvantil_upstream_peer_requests_total", MetricType::Counter,
                                                         "Upstream peer requests from access log",
                                                         group::kUpstreamFromAccessLog};
// Labels are upstream and status_class, one sample per class in the summary.
inline constexpr MetricFamily kUpstreamPeerResponsesTotal{
    "quorvantil_upstream_peer_responses_total", MetricType::Counter, "Upstream peer responses by status class",
    group::kUpstreamFromAccessLog};
// Judged from logged traffic, so an upstream that received no requests tells nothing here; the
// kUpstreamHealth families come from active checks instead.
inline constexpr MetricFamily kUpstreamPeerFailRatio{"quorvantil_upstream_peer_fail_ratio", MetricType::Gauge,
                                                     "Upstream peer fail ratio from access log",
                                                     group::kUpstreamFromAccessLog};
// A finished percentile like those of the zones, so values of different upstreams must not be
// averaged or added.
inline constexpr MetricFamily kUpstreamPeerResponseTimeP95Seconds{
    "quorvantil_upstream_peer_response_time_p95_seconds", MetricType::Gauge,
    "Approximate p95 upstream response time by peer", group::kUpstreamFromAccessLog};

// The Total of the summary built from the cache status counts. Together with the three ratios it
// is written without labels, as one figure for the whole access log.
inline constexpr MetricFamily kCacheRequestsTotal{"quorvantil_cache_requests_total", MetricType::Counter,
                                                  "HTTP cache-classified requests", group::kCache};
// Hit, miss and bypass have a gauge each. Further cache statuses exist in nginx, such as EXPIRED
// and STALE, so do not rely on the three gauges adding up to 1.
inline constexpr MetricFamily kCacheHitRatio{"quorvantil_cache_hit_ratio", MetricType::Gauge, "HTTP cache hit ratio",
                                             group::kCache};
inline constexpr MetricFamily kCacheMissRatio{"quorvantil_cache_miss_ratio", MetricType::Gauge, "HTTP cache miss ratio",
                                              group::kCache};
inline constexpr MetricFamily kCacheBypassRatio{"quorvantil_cache_bypass_ratio", MetricType::Gauge,
                                                "HTTP cache bypass ratio", group::kCache};

// Counts audit transactions, not rule matches: one transaction may carry several rule messages.
inline constexpr MetricFamily kWAFEventsTotal{"quorvantil_waf_events_total", MetricType::Counter,
                                              "ModSecurity audit transactions seen by Quorvantil",
                                              group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFBlockedTotal{"quorvantil_waf_blocked_total", MetricType::Counter,
                                               "Blocked WAF transactions", group::kWAFModSecurityAudit};
// Kept apart from the blocked count, so that a rule set running without blocking remains visible
// in the figures.
inline constexpr MetricFamily kWAFDetectedTotal{"quorvantil_waf_detected_total", MetricType::Counter,
                                                "Detected-only WAF transactions", group::kWAFModSecurityAudit};
// A gauge over the summary's transactions. For a recent window, compare the growth of
// kWAFBlockedTotal with that of kWAFEventsTotal.
inline constexpr MetricFamily kWAFBlockedRatio{"quorvantil_waf_blocked_ratio", MetricType::Gauge,
                                               "WAF blocked transaction ratio", group::kWAFModSecurityAudit};
// Counts messages, so it can grow faster than kWAFEventsTotal: two transactions with three matches
// each add 2 there and 6 here.
inline constexpr MetricFamily kWAFMessageMatchesTotal{"quorvantil_waf_message_matches_total", MetricType::Counter,
                                                      "Total ModSecurity rule message matches",
                                                      group::kWAFModSecurityAudit};
// Has one series per rule id. Breakdowns by open-ended values are what the label bound behind
// kTelemetryLabelOverflowTotal is for.
inline constexpr MetricFamily kWAFRuleMatchesTotal{"quorvantil_waf_rule_matches_total", MetricType::Counter,
                                                   "WAF rule matches by rule id", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFRuleFileMatchesTotal{"quorvantil_waf_rule_file_matches_total", MetricType::Counter,
                                                       "WAF rule matches by CRS rule file",
                                                       group::kWAFModSecurityAudit};
// The category is normalized by the agent, so its values need not match the tags in the audit log
// literally; kWAFTagMatchesTotal holds the tag breakdown.
inline constexpr MetricFamily kWAFCategoryEventsTotal{"quorvantil_waf_category_events_total", MetricType::Counter,
                                                      "WAF events by normalized category", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFSeverityEventsTotal{"quorvantil_waf_severity_events_total", MetricType::Counter,
                                                      "WAF events by ModSecurity severity",
                                                      group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFActionEventsTotal{"quorvantil_waf_action_events_total", MetricType::Counter,
                                                    "WAF events by action", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFHTTPStatusTotal{"quorvantil_waf_http_status_total", MetricType::Counter,
                                                  "WAF audit events by response status", group::kWAFModSecurityAudit};
// Has the score as a label, where kWAFAnomalyScoreSumTotal adds the scores up. Events scoring 5, 5
// and 10 give a count of 2 for score 5 and 1 for score 10 here, and 20 in the sum.
inline constexpr MetricFamily kWAFAnomalyScoreEventsTotal{
    "quorvantil_waf_anomaly_score_events_total", MetricType::Counter, "WAF audit events by inbound anomaly score",
    group::kWAFModSecurityAudit};
// Easily confused with the _sum part of the histogram below: that one is
// quorvantil_waf_anomaly_score_sum, this one has _total at the end. Renaming either without the
// suffix would make the two clash, and the duplicate check would not notice.
inline constexpr MetricFamily kWAFAnomalyScoreSumTotal{"quorvantil_waf_anomaly_score_sum_total", MetricType::Counter,
                                                       "Sum of inbound anomaly scores", group::kWAFModSecurityAudit};
// Its buckets hold scores and not seconds, so the latency bucket labels used by emitHistogram do
// not fit; emitHistogramCustom accepts another list.
inline constexpr MetricFamily kWAFAnomalyScore{"quorvantil_waf_anomaly_score", MetricType::Histogram,
                                               "WAF inbound anomaly score histogram", group::kWAFModSecurityAudit};
// The paranoia level is a label and not the value, so sums over levels give a number of matches.
inline constexpr MetricFamily kWAFParanoiaLevelMatchesTotal{"quorvantil_waf_paranoia_level_matches_total",
                                                            MetricType::Counter, "WAF matches by CRS paranoia level",
                                                            group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFTagMatchesTotal{"quorvantil_waf_tag_matches_total", MetricType::Counter,
                                                  "WAF matches by normalized tag", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFCountryEventsTotal{"quorvantil_waf_country_events_total", MetricType::Counter,
                                                     "WAF events by GeoIP country", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFNetworkEventsTotal{"quorvantil_waf_network_events_total", MetricType::Counter,
                                                     "WAF events by network type", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFASNEventsTotal{"quorvantil_waf_asn_events_total", MetricType::Counter,
                                                 "WAF events by GeoIP ASN", group::kWAFModSecurityAudit};
inline constexpr MetricFamily kWAFRegionEventsTotal{"quorvantil_waf_region_events_total", MetricType::Counter,
                                                    "WAF events by GeoIP region", group::kWAFModSecurityAudit};

// Belongs to the logs group, although it is not among the families that emitLogFiles writes and
// carries the name of its log in the metric name.
inline constexpr MetricFamily kAccessParseErrorsTotal{"quorvantil_access_parse_errors_total", MetricType::Counter,
                                                      "Quorvantil nginx access log parse errors", group::kLogs};
inline constexpr MetricFamily kWAFAuditParseErrorsTotal{"quorvantil_waf_audit_parse_errors_total", MetricType::Counter,
                                                        "ModSecurity audit log parse errors", group::kLogs};
// Written with a log label from the snapshot's LogFiles map, as are the size and the age of the
// last event. The reader figures below come from the separate Logs map, so the two sets of labels
// need not be the same.
inline constexpr MetricFamily kLogFileExists{"quorvantil_log_file_exists", MetricType::Gauge,
                                             "Whether an Quorvantil log file exists", group::kLogs};
inline constexpr MetricFamily kLogFileSizeBytes{"quorvantil_log_file_size_bytes", MetricType::Gauge,
                                                "Quorvantil log file size", group::kLogs};
// Grows while a log is quiet, so a high age can mean a stalled reader or simply no traffic;
// kLogLagBytes helps to tell these apart.
inline constexpr MetricFamily kLogLastEventAgeSeconds{"quorvantil_log_last_event_age_seconds", MetricType::Gauge,
                                                      "Age of the last parsed event for this log", group::kLogs};
// Starts from zero with each agent start. It measures reading done and is no substitute for the
// file size, which shrinks on truncation.
inline constexpr MetricFamily kLogReadBytesTotal{"quorvantil_log_read_bytes_total", MetricType::Counter,
                                                 "Bytes read from this log since the agent started", group::kLogs};
// A gauge that returns to 0 once the reader has caught up. A value that keeps rising means lines
// arrive faster than they are read.
inline constexpr MetricFamily kLogLagBytes{"quorvantil_log_lag_bytes", MetricType::Gauge,
                                           "Bytes written to this log and not read yet", group::kLogs};
// Replacement of the file behind the path counts here, while shortening or rewriting the same file
// counts in kLogTruncationsTotal.
inline constexpr MetricFamily kLogRotationsTotal{"quorvantil_log_rotations_total", MetricType::Counter,
                                                 "Times this log's path came to name another file", group::kLogs};
inline constexpr MetricFamily kLogTruncationsTotal{"quorvantil_log_truncations_total", MetricType::Counter,
                                                   "Times this log was truncated or rewritten in place", group::kLogs};
inline constexpr MetricFamily kLogLinesCutTotal{"quorvantil_log_lines_cut_total", MetricType::Counter,
                                                "Lines of this log over the line length limit", group::kLogs};
inline constexpr MetricFamily kLogMessagesOmittedTotal{"quorvantil_log_messages_omitted_total", MetricType::Counter,
                                                       "Rule messages left out of over-long audit lines",
                                                       group::kLogs};
// Raised while the snapshot holds an error text for saving the offset, and lowered when that text
// is empty. The message itself is not exposed.
inline constexpr MetricFamily kLogOffsetSaveFailing{"quorvantil_log_offset_save_failing", MetricType::Gauge,
                                                    "Whether the read position of this log cannot be saved",
                                                    group::kLogs};
// Labelled with log and breakdown, and written for the entries of the snapshot's Overflows list.
// When that list is empty the family is missing from the scrape, so a query must treat absence as
// no overflow.
inline constexpr MetricFamily kTelemetryLabelOverflowTotal{
    "quorvantil_telemetry_label_overflow_total", MetricType::Counter,
    "Events counted under __other__ because a breakdown reached its label bound", group::kLogs};

// Counts tests that were run, without splitting them by outcome.
inline constexpr MetricFamily kConfigTestsTotal{"quorvantil_config_tests_total", MetricType::Counter,
                                                "Nginx configuration tests executed by Quorvantil",
                                                group::kConfigRuntime};
// Successes and failures are separate counters, so attempts are their sum: 8 here and 2 in
// kConfigReloadFailuresTotal make 10. The rollback pair below works the same way.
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
// A gauge, as files can be removed as well as added.
inline constexpr MetricFamily kGeneratedConfigFiles{"quorvantil_generated_config_files", MetricType::Gauge,
                                                    "Generated nginx configuration files managed by Quorvantil",
                                                    group::kConfigRuntime};
inline constexpr MetricFamily kGeneratedConfigBytes{"quorvantil_generated_config_bytes", MetricType::Gauge,
                                                    "Generated nginx configuration bytes managed by Quorvantil",
                                                    group::kConfigRuntime};
// Unix time in whole seconds; subtract it from the current time in a query to get an age. The
// sample is left out when the snapshot has no modification time, so an alert on age has to allow
// for a missing series.
inline constexpr MetricFamily kGeneratedConfigLastModifiedTimestampSeconds{
    "quorvantil_generated_config_last_modified_timestamp_seconds", MetricType::Gauge,
    "Last generated config modification time", group::kConfigRuntime};

// The value is the number of peers in the snapshot's list for that upstream, with a single
// upstream label. A value of 0 comes with no health samples, because those are written per peer.
inline constexpr MetricFamily kUpstreamInventoryPeers{"quorvantil_upstream_inventory_peers", MetricType::Gauge,
                                                      "Configured upstream peers discovered by Quorvantil",
                                                      group::kActiveHealth};
// Labelled with peer and upstream, like the three health families after it, so they can be matched
// with each other directly.
inline constexpr MetricFamily kUpstreamHealthUp{"quorvantil_upstream_health_up", MetricType::Gauge,
                                                "Active Quorvantil upstream health state", group::kActiveHealth};
// The status code is the value itself: a peer answering 200 has a sample of 200. Averages or sums
// over peers are therefore meaningless; compare with a code instead.
inline constexpr MetricFamily kUpstreamHealthStatus{"quorvantil_upstream_health_status", MetricType::Gauge,
                                                    "Active Quorvantil upstream health HTTP status",
                                                    group::kActiveHealth};
// The latency is passed on as stored in the peer record, so that field has to be in seconds.
inline constexpr MetricFamily kUpstreamHealthLatencySeconds{
    "quorvantil_upstream_health_latency_seconds", MetricType::Gauge, "Active Quorvantil upstream health latency",
    group::kActiveHealth};
// A run of failures ends with a success, which is why this is a gauge although it counts.
inline constexpr MetricFamily kUpstreamHealthConsecutiveFailures{
    "quorvantil_upstream_health_consecutive_failures", MetricType::Gauge, "Consecutive upstream health failures",
    group::kActiveHealth};

// One unlabelled figure, computed together with the rest of this group by
// securityInsightsFromSummaries from the access and WAF summaries.
inline constexpr MetricFamily kSecurityRiskScore{"quorvantil_security_risk_score", MetricType::Gauge,
                                                 "Quorvantil calculated security risk score 0-100",
                                                 group::kSecurityInsights};
// Counts different categories and not events, so many events of one category add nothing beyond
// the first.
inline constexpr MetricFamily kSecurityAttackDiversity{"quorvantil_security_attack_diversity", MetricType::Gauge,
                                                       "Count of distinct high-level attack categories",
                                                       group::kSecurityInsights};
// Counts messages, so its share has to be taken of kWAFMessageMatchesTotal and not of the
// transactions.
inline constexpr MetricFamily kSecurityHighSeverityEventsTotal{"quorvantil_security_high_severity_events_total",
                                                               MetricType::Counter, "High severity WAF message events",
                                                               group::kSecurityInsights};
inline constexpr MetricFamily kSecurityCRSMisconfigurationEventsTotal{
    "quorvantil_security_crs_misconfiguration_events_total", MetricType::Counter,
    "CRS misconfiguration events such as rule 901001", group::kSecurityInsights};
inline constexpr MetricFamily kSecurityFalsePositiveCandidatesTotal{
    "quorvantil_security_false_positive_candidates_total", MetricType::Counter,
    "WAF events that deserve false-positive/noise review", group::kSecurityInsights};
// Events without a score do not enter the average: scores of 5 and 15 beside two unscored events
// give 10 and not 5. Dividing kWAFAnomalyScoreSumTotal by kWAFEventsTotal would thus give a
// different result.
inline constexpr MetricFamily kSecurityAverageAnomalyScore{
    "quorvantil_security_average_anomaly_score", MetricType::Gauge,
    "Average inbound anomaly score across scoring WAF events", group::kSecurityInsights};

// Has the constant value 1 for each feature row, with feature, source and status as labels.
// Counting the series by status gives the number of features in that state.
inline constexpr MetricFamily kMetricCoverage{"quorvantil_metric_coverage", MetricType::Gauge,
                                              "Static Quorvantil metric coverage capability map",
                                              group::kMetricCoverage};

// The geo counters are written whether or not enrichment is enabled, so this gauge tells a
// disabled lookup from one without traffic.
inline constexpr MetricFamily kGeoEnabled{"quorvantil_geo_enabled", MetricType::Gauge,
                                          "Whether GeoIP enrichment is enabled", group::kGeoIP};
inline constexpr MetricFamily kGeoLookupsTotal{"quorvantil_geo_lookups_total", MetricType::Counter,
                                               "GeoIP lookups performed by Quorvantil", group::kGeoIP};
inline constexpr MetricFamily kGeoCacheHitsTotal{"quorvantil_geo_cache_hits_total", MetricType::Counter,
                                                 "GeoIP lookup cache hits", group::kGeoIP};
// Read together with the hits to judge the cache: 90 hits and 10 misses make a hit share of 0.9.
inline constexpr MetricFamily kGeoCacheMissesTotal{"quorvantil_geo_cache_misses_total", MetricType::Counter,
                                                   "GeoIP lookup cache misses", group::kGeoIP};
inline constexpr MetricFamily kGeoLookupErrorsTotal{"quorvantil_geo_lookup_errors_total", MetricType::Counter,
                                                    "GeoIP lookup errors", group::kGeoIP};
// Written by writeBreakdown with a country label, in ascending byte order of the keys. It is
// absent until the map has an entry.
inline constexpr MetricFamily kGeoEventsTotal{"quorvantil_geo_events_total", MetricType::Counter,
                                              "All enriched events by country", group::kGeoIP};
// The same events cut by network type, with a network label. Adding it to the country family would
// count events twice.
inline constexpr MetricFamily kGeoNetworkEventsTotal{"quorvantil_geo_network_events_total", MetricType::Counter,
                                                     "All enriched events by network type", group::kGeoIP};

// Concerns the exporter's process alone; whether nginx answers is reported by kNginxUp.
inline constexpr MetricFamily kExporterRunning{"quorvantil_exporter_running", MetricType::Gauge,
                                               "Whether nginx-prometheus-exporter child process is running",
                                               group::kProcesses};
// Rising while kExporterRunning stays up points to a process that keeps being replaced between
// scrapes.
inline constexpr MetricFamily kExporterRestartsTotal{"quorvantil_exporter_restarts_total", MetricType::Counter,
                                                     "nginx-prometheus-exporter restarts", group::kProcesses};
// A momentary count that can exceed the configured number during a reload, while old workers
// finish their connections.
inline constexpr MetricFamily kHostNginxWorkers{"quorvantil_host_nginx_workers", MetricType::Gauge,
                                                "Detected nginx worker processes", group::kProcesses};

// The help text defines this by status 403, so a 403 that nginx itself returns counts too. It can
// therefore differ from kWAFBlockedTotal, which counts audit transactions.
inline constexpr MetricFamily kHTTPWAFBlockStatusTotal{"quorvantil_http_waf_block_status_total", MetricType::Counter,
                                                       "HTTP 403 responses seen in Quorvantil access log",
                                                       group::kUnlisted};
// A plain total beside the histogram kHTTPBytesSent, whose own total is exposed as
// quorvantil_http_bytes_sent_sum. This family and its neighbours are still in the family table, so
// their names take part in the duplicate check.
inline constexpr MetricFamily kHTTPBytesSentTotal{"quorvantil_http_bytes_sent_total", MetricType::Counter,
                                                  "HTTP bytes sent", group::kUnlisted};
inline constexpr MetricFamily kHTTPBodyBytesSentTotal{"quorvantil_http_body_bytes_sent_total", MetricType::Counter,
                                                      "HTTP body bytes sent", group::kUnlisted};
// Differs from the histogram kHTTPRequestLengthBytes by the _total suffix alone; mixing up the two
// constants would put a plain counter under a histogram's base name.
inline constexpr MetricFamily kHTTPRequestLengthBytesTotal{
    "quorvantil_http_request_length_bytes_total", MetricType::Counter, "HTTP request length bytes", group::kUnlisted};

}  // namespace family
}  // namespace qv
