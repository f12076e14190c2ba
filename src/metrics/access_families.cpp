/*
 * Turns one metrics snapshot of access-log traffic into metric text, written into the caller's
 * `out`. Control runs straight down: overall totals and an error ratio, counts split by a single
 * label, byte totals, histograms over all requests, and lastly two loops over series that carry
 * several labels at once. The snapshot is only read, and the caller's `seen` is handed to every
 * write, so all families share one record.
 */
#include "metrics/families.h"

namespace qv {

void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap) {
  const AccessSummary& h = snap.HTTP;

  writeMetric(out, seen, family::kAccessEventsTotal, num(h.TotalEvents));
  writeMetric(out, seen, family::kAccessParseErrorsTotal, num(snap.AccessParseErrors));
  writeMetric(out, seen, family::kHTTPErrorEventsTotal, num(h.ErrorEvents));
  writeMetric(out, seen, family::kHTTPWAFBlockStatusTotal, num(h.BlockedByWAF));
  // With no events the ratio is left out, since 0 / 0 has no value; 5 errors in 200 events give 5
  // / 200.
  if (h.TotalEvents > 0) writeMetric(out, seen, family::kHTTPErrorRatio, num(h.ErrorEvents) / num(h.TotalEvents));
  // These breakdowns split by one label each, so they cannot tell, say, the methods of one server
  // apart; the series loops below keep such combinations.
  writeBreakdown(out, seen, family::kHTTPStatusTotal, "status", h.ByStatus);
  writeBreakdown(out, seen, family::kHTTPStatusClassTotal, "status_class", h.ByStatusClass);
  writeBreakdown(out, seen, family::kHTTPMethodTotal, "method", h.ByMethod);
  writeBreakdown(out, seen, family::kHTTPServerRequestsTotal, "server", h.ByServer);
  writeBreakdown(out, seen, family::kHTTPHostRequestsTotal, "host", h.ByHost);
  writeBreakdown(out, seen, family::kHTTPSchemeRequestsTotal, "scheme", h.ByScheme);
  writeBreakdown(out, seen, family::kHTTPProtocolRequestsTotal, "protocol", h.ByProtocol);
  writeBreakdown(out, seen, family::kTLSProtocolRequestsTotal, "tls_protocol", h.ByTLSProtocol);
  writeBreakdown(out, seen, family::kTLSCipherRequestsTotal, "cipher", h.ByTLSCipher);
  writeBreakdown(out, seen, family::kTLSSessionReuseTotal, "state", h.ByTLSReused);
  writeBreakdown(out, seen, family::kHTTPServerPortRequestsTotal, "server_port", h.ByServerPort);
  writeBreakdown(out, seen, family::kHTTPLocationRequestsTotal, "location", h.ByLocation);
  writeBreakdown(out, seen, family::kHTTPPolicyRequestsTotal, "policy", h.ByPolicy);
  writeBreakdown(out, seen, family::kHTTPUpstreamNameRequestsTotal, "upstream_name", h.ByUpstreamName);
  writeBreakdown(out, seen, family::kHTTPSiteRequestsTotal, "site", h.BySite);
  writeBreakdown(out, seen, family::kHTTPRouteRequestsTotal, "route", h.ByRoute);
  // The divisor is the count of all events, not the sum of the reuse states: 30 reused among 120
  // events give 30 / 120, whatever the other 90 hold.
  if (h.TotalEvents > 0)
    writeMetric(out, seen, family::kTLSSessionReuseRatio, num(countOf(h.ByTLSReused, "reused")) / num(h.TotalEvents));
  writeBreakdown(out, seen, family::kHTTPCountryRequestsTotal, "country", h.ByCountry);
  writeBreakdown(out, seen, family::kHTTPNetworkRequestsTotal, "network", h.ByNetwork);
  writeBreakdown(out, seen, family::kHTTPASNRequestsTotal, "asn", h.ByASN);
  writeBreakdown(out, seen, family::kHTTPRegionRequestsTotal, "region", h.ByRegion);
  writeBreakdown(out, seen, family::kHTTPCacheStatusTotal, "cache_status", h.ByCacheStatus);
  writeBreakdown(out, seen, family::kUpstreamStatusTotal, "upstream_status", h.ByUpstreamStatus);
  writeMetric(out, seen, family::kHTTPBytesSentTotal, num(h.BytesSent));
  writeMetric(out, seen, family::kHTTPBodyBytesSentTotal, num(h.BodyBytesSent));
  writeMetric(out, seen, family::kHTTPRequestLengthBytesTotal, num(h.RequestLength));

  // Built on the first call and kept for later ones; the three size histograms below share it.
  static const std::vector<std::string> sizes = sizeBucketLabels();
  emitHistogram(out, seen, family::kHTTPRequestDurationSeconds, nullptr, h.RequestTime);
  emitHistogram(out, seen, family::kUpstreamResponseDurationSeconds, nullptr, h.UpstreamTime);
  emitHistogramCustom(out, seen, family::kHTTPRequestLengthBytes, nullptr, h.RequestLengthHist, sizes);
  emitHistogramCustom(out, seen, family::kHTTPBytesSent, nullptr, h.BytesSentHist, sizes);
  emitHistogramCustom(out, seen, family::kHTTPBodyBytesSent, nullptr, h.BodyBytesHist, sizes);

  // The references are bound once and rewritten for each series, so they must stay valid while the
  // later keys are inserted.
  PromLabels labels;
  auto& server = labels["server"];
  auto& method = labels["method"];
  auto& statusClass = labels["status_class"];
  // Each pass must set all three values, or a series would be written under a label left from the
  // one before.
  for (const HTTPSeries& s : snap.HTTPSeries) {
    server = s.ServerName;
    method = s.Method;
    statusClass = s.StatusClass;
    writeMetric(out, seen, family::kHTTPRequestsTotal, num(s.Requests), &labels);
    emitHistogram(out, seen, family::kHTTPRequestDurationSeconds, &labels, s.RequestTime);
  }

  // A separate set, because reusing the one above would put its server and method labels on
  // upstream series.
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
