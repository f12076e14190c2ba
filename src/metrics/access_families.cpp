#include "metrics/families.h"

namespace qv {

void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const AccessSummary& h = snap.HTTP;

  writeMetric(out, seen, family::kAccessEventsTotal, num(h.TotalEvents));
  writeMetric(out, seen, family::kAccessParseErrorsTotal, num(snap.AccessParseErrors));
  writeMetric(out, seen, family::kHttpErrorEventsTotal, num(h.ErrorEvents));
  writeMetric(out, seen, family::kHttpWafBlockStatusTotal, num(h.BlockedByWAF));
  if (h.TotalEvents > 0) writeMetric(out, seen, family::kHttpErrorRatio, num(h.ErrorEvents) / num(h.TotalEvents));
  writeBreakdown(out, seen, family::kHttpStatusTotal, "status", h.ByStatus);
  writeBreakdown(out, seen, family::kHttpStatusClassTotal, "status_class", h.ByStatusClass);
  writeBreakdown(out, seen, family::kHttpMethodTotal, "method", h.ByMethod);
  writeBreakdown(out, seen, family::kHttpServerRequestsTotal, "server", h.ByServer);
  writeBreakdown(out, seen, family::kHttpHostRequestsTotal, "host", h.ByHost);
  writeBreakdown(out, seen, family::kHttpSchemeRequestsTotal, "scheme", h.ByScheme);
  writeBreakdown(out, seen, family::kHttpProtocolRequestsTotal, "protocol", h.ByProtocol);
  writeBreakdown(out, seen, family::kTlsProtocolRequestsTotal, "tls_protocol", h.ByTLSProtocol);
  writeBreakdown(out, seen, family::kTlsCipherRequestsTotal, "cipher", h.ByTLSCipher);
  writeBreakdown(out, seen, family::kTlsSessionReuseTotal, "state", h.ByTLSReused);
  writeBreakdown(out, seen, family::kHttpServerPortRequestsTotal, "server_port", h.ByServerPort);
  writeBreakdown(out, seen, family::kHttpLocationRequestsTotal, "location", h.ByLocation);
  writeBreakdown(out, seen, family::kHttpPolicyRequestsTotal, "policy", h.ByPolicy);
  writeBreakdown(out, seen, family::kHttpUpstreamNameRequestsTotal, "upstream_name", h.ByUpstreamName);
  writeBreakdown(out, seen, family::kHttpSiteRequestsTotal, "site", h.BySite);
  writeBreakdown(out, seen, family::kHttpRouteRequestsTotal, "route", h.ByRoute);
  if (h.TotalEvents > 0)
    writeMetric(out, seen, family::kTlsSessionReuseRatio, num(countOf(h.ByTLSReused, "reused")) / num(h.TotalEvents));
  writeBreakdown(out, seen, family::kHttpCountryRequestsTotal, "country", h.ByCountry);
  writeBreakdown(out, seen, family::kHttpNetworkRequestsTotal, "network", h.ByNetwork);
  writeBreakdown(out, seen, family::kHttpAsnRequestsTotal, "asn", h.ByASN);
  writeBreakdown(out, seen, family::kHttpRegionRequestsTotal, "region", h.ByRegion);
  writeBreakdown(out, seen, family::kHttpCacheStatusTotal, "cache_status", h.ByCacheStatus);
  writeBreakdown(out, seen, family::kUpstreamStatusTotal, "upstream_status", h.ByUpstreamStatus);
  writeMetric(out, seen, family::kHttpBytesSentTotal, num(h.BytesSent));
  writeMetric(out, seen, family::kHttpBodyBytesSentTotal, num(h.BodyBytesSent));
  writeMetric(out, seen, family::kHttpRequestLengthBytesTotal, num(h.RequestLength));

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
