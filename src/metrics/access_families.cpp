#include "metrics/families.h"

namespace qv {

namespace {

double num(uint64_t v) { return static_cast<double>(v); }

}  // namespace

void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const AccessSummary& h = snap.HTTP;
  auto scalar = [&](const MetricFamily& f, double v) { writeMetric(out, seen, f, v); };
  auto breakdown = [&](const MetricFamily& f, std::string_view label, const CountMap& m) {
    writeBreakdown(out, seen, f, label, m);
  };

  scalar(family::kAccessEventsTotal, num(h.TotalEvents));
  scalar(family::kAccessParseErrorsTotal, num(snap.AccessParseErrors));
  scalar(family::kHttpErrorEventsTotal, num(h.ErrorEvents));
  scalar(family::kHttpWafBlockStatusTotal, num(h.BlockedByWAF));
  if (h.TotalEvents > 0) scalar(family::kHttpErrorRatio, num(h.ErrorEvents) / num(h.TotalEvents));
  breakdown(family::kHttpStatusTotal, "status", h.ByStatus);
  breakdown(family::kHttpStatusClassTotal, "status_class", h.ByStatusClass);
  breakdown(family::kHttpMethodTotal, "method", h.ByMethod);
  breakdown(family::kHttpServerRequestsTotal, "server", h.ByServer);
  breakdown(family::kHttpHostRequestsTotal, "host", h.ByHost);
  breakdown(family::kHttpSchemeRequestsTotal, "scheme", h.ByScheme);
  breakdown(family::kHttpProtocolRequestsTotal, "protocol", h.ByProtocol);
  breakdown(family::kTlsProtocolRequestsTotal, "tls_protocol", h.ByTLSProtocol);
  breakdown(family::kTlsCipherRequestsTotal, "cipher", h.ByTLSCipher);
  breakdown(family::kTlsSessionReuseTotal, "state", h.ByTLSReused);
  breakdown(family::kHttpServerPortRequestsTotal, "server_port", h.ByServerPort);
  breakdown(family::kHttpLocationRequestsTotal, "location", h.ByLocation);
  breakdown(family::kHttpPolicyRequestsTotal, "policy", h.ByPolicy);
  breakdown(family::kHttpUpstreamNameRequestsTotal, "upstream_name", h.ByUpstreamName);
  breakdown(family::kHttpSiteRequestsTotal, "site", h.BySite);
  breakdown(family::kHttpRouteRequestsTotal, "route", h.ByRoute);
  if (h.TotalEvents > 0)
    scalar(family::kTlsSessionReuseRatio, num(countOf(h.ByTLSReused, "reused")) / num(h.TotalEvents));
  breakdown(family::kHttpCountryRequestsTotal, "country", h.ByCountry);
  breakdown(family::kHttpNetworkRequestsTotal, "network", h.ByNetwork);
  breakdown(family::kHttpAsnRequestsTotal, "asn", h.ByASN);
  breakdown(family::kHttpRegionRequestsTotal, "region", h.ByRegion);
  breakdown(family::kHttpCacheStatusTotal, "cache_status", h.ByCacheStatus);
  breakdown(family::kUpstreamStatusTotal, "upstream_status", h.ByUpstreamStatus);
  scalar(family::kHttpBytesSentTotal, num(h.BytesSent));
  scalar(family::kHttpBodyBytesSentTotal, num(h.BodyBytesSent));
  scalar(family::kHttpRequestLengthBytesTotal, num(h.RequestLength));

  static const std::vector<std::string> sizes = sizeBucketLabels();
  emitHistogram(out, seen, family::kHttpRequestDurationSeconds, nullptr, h.RequestTime);
  emitHistogram(out, seen, family::kUpstreamResponseDurationSeconds, nullptr, h.UpstreamTime);
  emitHistogramCustom(out, seen, family::kHttpRequestLengthBytes, nullptr, h.RequestLengthHist, sizes);
  emitHistogramCustom(out, seen, family::kHttpBytesSent, nullptr, h.BytesSentHist, sizes);
  emitHistogramCustom(out, seen, family::kHttpBodyBytesSent, nullptr, h.BodyBytesHist, sizes);

  PromLabels labels;
  auto& server = labels["server"];
  auto& method = labels["method"];
  auto& statusClass = labels["status_class"];
  for (const HTTPSeries& s : snap.HTTPSeries) {
    server = s.ServerName;
    method = s.Method;
    statusClass = s.StatusClass;
    writeMetric(out, seen, family::kHttpRequestsTotal, num(s.Requests), &labels);
    emitHistogram(out, seen, family::kHttpRequestDurationSeconds, &labels, s.RequestTime);
  }

  PromLabels up;
  auto& upstream = up["upstream"];
  auto& upstreamStatus = up["upstream_status"];
  auto& upClass = up["status_class"];
  for (const UpstreamSeries& s : snap.UpstreamSeries) {
    upstream = s.UpstreamAddr;
    upstreamStatus = s.UpstreamStatus;
    upClass = s.StatusClass;
    writeMetric(out, seen, family::kUpstreamRequestsTotal, num(s.Requests), &up);
    emitHistogram(out, seen, family::kUpstreamResponseDurationSeconds, &up, s.UpstreamResponseTime);
  }
}

}  // namespace qv
