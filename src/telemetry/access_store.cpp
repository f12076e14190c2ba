// The access part: its construction and its queries (the fold is in access_fold.cpp).
#include "telemetry/access_store.h"

#include <string>

#include "ingest/labels.h"

namespace qv {

// The label limit bounds each breakdown map on its own, and the series limit each of the four
// families. A family's name is what its overflow is counted under.
AccessStore::AccessStore(std::string_view logPath, size_t capacity, LabelLimits limits)
    : summary_(newAccessSummary()),
      events_(capacity),
      labelLimit_(limits.labels),
      httpSeries_("http_series", limits.series),
      locationSeries_("location_series", limits.series),
      policySeries_("policy_series", limits.series),
      upstreamSeries_("upstream_series", limits.series),
      overflows_(kAccessLogName) {
  status_.Path = std::string(logPath);
}

namespace {

// Returns a reference into `s`, not a copy, so the result is valid only while `s` is. Some maps
// answer to two names, as "tls_cipher" and "ssl_cipher" do.
const CountMap& breakdown(const AccessSummary& s, std::string_view f) {
  if (f == "status") return s.ByStatus;
  if (f == "method") return s.ByMethod;
  if (f == "server") return s.ByServer;
  if (f == "host") return s.ByHost;
  if (f == "scheme") return s.ByScheme;
  if (f == "protocol") return s.ByProtocol;
  if (f == "tls_protocol" || f == "ssl_protocol") return s.ByTLSProtocol;
  if (f == "tls_cipher" || f == "ssl_cipher") return s.ByTLSCipher;
  if (f == "tls_reused" || f == "ssl_session_reused") return s.ByTLSReused;
  if (f == "server_port") return s.ByServerPort;
  if (f == "location" || f == "location_name") return s.ByLocation;
  if (f == "policy" || f == "policy_name") return s.ByPolicy;
  if (f == "upstream_name") return s.ByUpstreamName;
  if (f == "site" || f == "site_name") return s.BySite;
  if (f == "route" || f == "route_name") return s.ByRoute;
  if (f == "country") return s.ByCountry;
  if (f == "network") return s.ByNetwork;
  if (f == "asn") return s.ByASN;
  if (f == "region") return s.ByRegion;
  if (f == "cache_status") return s.ByCacheStatus;
  if (f == "upstream_status") return s.ByUpstreamStatus;
  // An empty or unrecognised name lands here, as does "status_class", which has no branch of its
  // own.
  return s.ByStatusClass;
}

}  // namespace

std::vector<AccessSample> AccessStore::recent(size_t n, std::string_view method, std::string_view statusClass,
                                              std::string_view status) const {
  std::vector<AccessSample> out;
  // The bound on `out` counts matches, not entries looked at: with n = 2, status "404" and the
  // newest statuses 200, 404, 500, 404, the scan ends after i = 3. With n = 0 nothing is read.
  for (size_t i = 0; i < events_.size() && out.size() < n; ++i) {
    const PackedAccessSample& a = events_.fromNewest(i);
    if (!method.empty() && a.texts[PackedAccessSample::kMethod] != method) continue;
    if (!statusClass.empty() && a.texts[PackedAccessSample::kStatusClass] != statusClass) continue;
    // The status is held as a number and compared as decimal text, so the filter must be a full
    // code: "404" can match, "4xx" cannot.
    if (!status.empty() && itoa(a.status) != status) continue;
    a.unpackInto(out.emplace_back());
  }
  return out;
}

std::vector<TopItem> AccessStore::top(std::string_view field, int64_t n) const {
  return topItems(breakdown(summary_, field), n);
}

}  // namespace qv
