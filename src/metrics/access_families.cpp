#include "metrics/families.h"

namespace qv {

namespace {

constexpr std::string_view kRequestDuration = "quorvantil_http_request_duration_seconds";
constexpr std::string_view kRequestDurationHelp = "HTTP request duration from nginx access log";
constexpr std::string_view kUpstreamDuration = "quorvantil_upstream_response_duration_seconds";
constexpr std::string_view kUpstreamDurationHelp = "Upstream response duration from nginx access log";

double num(uint64_t v) { return static_cast<double>(v); }

}  // namespace

void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const AccessSummary& h = snap.HTTP;
  auto counter = [&](std::string_view name, std::string_view help, double v) {
    writeMetric(out, seen, name, help, "counter", v, nullptr);
  };
  auto breakdown = [&](std::string_view name, std::string_view help, std::string_view label, const CountMap& m) {
    writeBreakdown(out, seen, name, help, label, m);
  };

  counter("quorvantil_access_events_total", "Parsed Quorvantil nginx access events", num(h.TotalEvents));
  counter("quorvantil_access_parse_errors_total", "Quorvantil nginx access log parse errors",
          num(snap.AccessParseErrors));
  counter("quorvantil_http_error_events_total", "HTTP responses with status >= 400", num(h.ErrorEvents));
  counter("quorvantil_http_waf_block_status_total", "HTTP 403 responses seen in Quorvantil access log",
          num(h.BlockedByWAF));
  if (h.TotalEvents > 0)
    writeMetric(out, seen, "quorvantil_http_error_ratio", "HTTP error event ratio", "gauge",
                num(h.ErrorEvents) / num(h.TotalEvents), nullptr);
  breakdown("quorvantil_http_status_total", "HTTP responses by status", "status", h.ByStatus);
  breakdown("quorvantil_http_status_class_total", "HTTP responses by status class", "status_class", h.ByStatusClass);
  breakdown("quorvantil_http_method_total", "HTTP requests by method", "method", h.ByMethod);
  breakdown("quorvantil_http_server_requests_total", "HTTP requests by server name", "server", h.ByServer);
  breakdown("quorvantil_http_host_requests_total", "HTTP requests by normalized host", "host", h.ByHost);
  breakdown("quorvantil_http_scheme_requests_total", "HTTP requests by scheme", "scheme", h.ByScheme);
  breakdown("quorvantil_http_protocol_requests_total", "HTTP requests by protocol", "protocol", h.ByProtocol);
  breakdown("quorvantil_tls_protocol_requests_total", "HTTP requests by TLS protocol from Quorvantil access log",
            "tls_protocol", h.ByTLSProtocol);
  breakdown("quorvantil_tls_cipher_requests_total", "HTTP requests by TLS cipher from Quorvantil access log", "cipher",
            h.ByTLSCipher);
  breakdown("quorvantil_tls_session_reuse_total", "TLS session reuse state from Quorvantil access log", "state",
            h.ByTLSReused);
  breakdown("quorvantil_http_server_port_requests_total", "HTTP requests by server port", "server_port",
            h.ByServerPort);
  breakdown("quorvantil_http_location_requests_total", "HTTP requests by generated location label", "location",
            h.ByLocation);
  breakdown("quorvantil_http_policy_requests_total", "HTTP requests by Quorvantil policy label", "policy", h.ByPolicy);
  breakdown("quorvantil_http_upstream_name_requests_total", "HTTP requests by logical upstream name", "upstream_name",
            h.ByUpstreamName);
  breakdown("quorvantil_http_site_requests_total", "HTTP requests by Quorvantil site label", "site", h.BySite);
  breakdown("quorvantil_http_route_requests_total", "HTTP requests by Quorvantil route label", "route", h.ByRoute);
  if (h.TotalEvents > 0)
    writeMetric(out, seen, "quorvantil_tls_session_reuse_ratio", "TLS session reuse ratio from Quorvantil access log",
                "gauge", num(countOf(h.ByTLSReused, "reused")) / num(h.TotalEvents), nullptr);
  breakdown("quorvantil_http_country_requests_total", "HTTP requests by GeoIP country", "country", h.ByCountry);
  breakdown("quorvantil_http_network_requests_total", "HTTP requests by network type", "network", h.ByNetwork);
  breakdown("quorvantil_http_asn_requests_total", "HTTP requests by GeoIP ASN", "asn", h.ByASN);
  breakdown("quorvantil_http_region_requests_total", "HTTP requests by GeoIP region", "region", h.ByRegion);
  breakdown("quorvantil_http_cache_status_total", "HTTP cache status counts", "cache_status", h.ByCacheStatus);
  breakdown("quorvantil_upstream_status_total", "Upstream response status counts", "upstream_status",
            h.ByUpstreamStatus);
  counter("quorvantil_http_bytes_sent_total", "HTTP bytes sent", num(h.BytesSent));
  counter("quorvantil_http_body_bytes_sent_total", "HTTP body bytes sent", num(h.BodyBytesSent));
  counter("quorvantil_http_request_length_bytes_total", "HTTP request length bytes", num(h.RequestLength));

  static const std::vector<std::string> sizes = sizeBucketLabels();
  emitHistogram(out, seen, kRequestDuration, kRequestDurationHelp, nullptr, h.RequestTime);
  emitHistogram(out, seen, kUpstreamDuration, kUpstreamDurationHelp, nullptr, h.UpstreamTime);
  emitHistogramCustom(out, seen, "quorvantil_http_request_length_bytes", "HTTP request length histogram", nullptr,
                      h.RequestLengthHist, sizes);
  emitHistogramCustom(out, seen, "quorvantil_http_bytes_sent", "HTTP response bytes sent histogram", nullptr,
                      h.BytesSentHist, sizes);
  emitHistogramCustom(out, seen, "quorvantil_http_body_bytes_sent", "HTTP response body bytes histogram", nullptr,
                      h.BodyBytesHist, sizes);

  PromLabels labels;
  auto& server = labels["server"];
  auto& method = labels["method"];
  auto& statusClass = labels["status_class"];
  for (const HTTPSeries& s : snap.HTTPSeries) {
    server = s.ServerName;
    method = s.Method;
    statusClass = s.StatusClass;
    writeMetric(out, seen, "quorvantil_http_requests_total", "HTTP requests by server/method/status class", "counter",
                num(s.Requests), &labels);
    emitHistogram(out, seen, kRequestDuration, kRequestDurationHelp, &labels, s.RequestTime);
  }

  PromLabels up;
  auto& upstream = up["upstream"];
  auto& upstreamStatus = up["upstream_status"];
  auto& upClass = up["status_class"];
  for (const UpstreamSeries& s : snap.UpstreamSeries) {
    upstream = s.UpstreamAddr;
    upstreamStatus = s.UpstreamStatus;
    upClass = s.StatusClass;
    writeMetric(out, seen, "quorvantil_upstream_requests_total", "Upstream requests by upstream/status", "counter",
                num(s.Requests), &up);
    emitHistogram(out, seen, kUpstreamDuration, kUpstreamDurationHelp, &up, s.UpstreamResponseTime);
  }
}

}  // namespace qv
