/*
 * Returns a fixed table that describes the telemetry features, built anew on each call. Nothing
 * here inspects the running agent, so a row changes only when its text is edited.
 */
#include "analytics/coverage.h"

namespace qv {

// Reads no shared state and takes no lock; a caller may alter its copy without affecting later
// calls.
MetricCoverageReport MetricCoverage() {
  MetricCoverageReport r;
  r.Product = "Palvex Quorvantil nginx-only telemetry";
  // Each row is filled by position as feature, source, status and detail. All four are strings, so
  // swapped values would still compile and simply appear under the wrong JSON names. Row order is
  // the order of the report's items. A status may carry a condition: the location, TLS and policy
  // rows depend on the v3 log fields being present.
  r.Items = {
      {"nginx_stub_status", "http://127.0.0.1:8081/nginx_status", "implemented",
       "active/reading/writing/waiting/accepted/handled/requests"},
      {"http_zones", "quorvantil_access_v2", "implemented",
       "virtual server zones, methods, statuses, bytes and latency quantiles"},
      {"location_zones", "quorvantil_access_v3", "implemented_when_v3_fields_present",
       "per location/policy/site/route labels, status classes, bytes and latency quantiles"},
      {"upstream_traffic", "quorvantil_access_v2", "implemented",
       "per upstream peer requests, status classes, fail ratio and latency quantiles"},
      {"upstream_active_health", "/etc/quorvantil/upstreams.d", "implemented",
       "agent-side active checks without nginx core patches"},
      {"cache", "$upstream_cache_status", "implemented",
       "HIT/MISS/BYPASS/EXPIRED/STALE/UPDATING/REVALIDATED ratios when nginx cache is used"},
      {"resolver", "nginx core", "not_available_without_core_module",
       "nginx OSS does not expose resolver stats; can be approximated by active synthetic checks later"},
      {"ssl_tls", "quorvantil_access_v3", "implemented_when_v3_fields_present",
       "ssl_protocol, ssl_cipher, session reuse and server_port metrics"},
      {"policy_zones", "quorvantil_access_v3", "implemented_when_v3_fields_present",
       "policy_name/site_name/route_name labels for security and traffic reporting"},
      {"waf_crs", "ModSecurity audit JSON", "implemented_superior",
       "rule ids, rule files, CRS categories, severity, tags, paranoia level and anomaly score"},
      {"geoip_asn", "MaxMind/mmdblookup", "implemented_optional",
       "country, region, ASN, network type for HTTP and WAF events"},
      {"security_score", "HTTP + WAF + GeoIP", "implemented_superior",
       "risk score, attack diversity, CRS misconfiguration and false-positive candidates"},
  };
  return r;
}

}  // namespace qv
