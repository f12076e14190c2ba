/*
 * Derives the cache and TLS views from counts already gathered in the access summary. Both
 * functions work on their arguments alone and leave ratios at 0 when there are no events.
 */
#include "analytics/cache_tls.h"

#include "base/strings.h"

namespace qv {

CacheSummary cacheSummaryFromMap(const CountMap& byCacheStatus) {
  CacheSummary c;
  for (const auto& [key, n] : byCacheStatus) {
    std::string upper = toUpperASCII(key);
    if (upper == "HIT" || upper == "STALE" || upper == "UPDATING" || upper == "REVALIDATED") {
      c.HitEvents += n;
    } else if (upper == "MISS" || upper == "EXPIRED") {
      c.MissEvents += n;
    } else if (upper == "BYPASS") {
      c.BypassEvents += n;
    } else {
      c.OtherEvents += n;
    }
    // The key is moved away here, so this must stay after the comparisons above.
    c.ByStatus[std::move(upper)] += n;
    c.Total += n;
  }
  if (c.Total > 0) {
    // Other events count in the total, so the three ratios may add up to less than 1: 6 hits, 2
    // misses, 1 bypass and 1 other give 0.6, 0.2 and 0.1.
    double total = static_cast<double>(c.Total);
    c.HitRatio = static_cast<double>(c.HitEvents) / total;
    c.MissRatio = static_cast<double>(c.MissEvents) / total;
    c.BypassRatio = static_cast<double>(c.BypassEvents) / total;
  }
  return c;
}

TLSSummary tlsSummaryFromAccess(const AccessSummary& access) {
  TLSSummary t;
  t.Total = access.TotalEvents;
  t.ByProtocol.insert(access.ByTLSProtocol.begin(), access.ByTLSProtocol.end());
  t.ByCipher.insert(access.ByTLSCipher.begin(), access.ByTLSCipher.end());
  t.BySessionReuse.insert(access.ByTLSReused.begin(), access.ByTLSReused.end());
  for (const auto& [proto, n] : t.ByProtocol)
    if (proto != "none" && proto != "unknown") t.HTTPSRequests += n;
  if (t.Total > 0) {
    auto it = t.BySessionReuse.find("reused");
    uint64_t reused = it == t.BySessionReuse.end() ? 0 : it->second;
    // Divides by all access events, so 30 reused sessions in 100 events give 0.3 even if only 40
    // used TLS.
    t.SessionReuseRatio = static_cast<double>(reused) / static_cast<double>(t.Total);
  }
  return t;
}

}  // namespace qv
