// Cache-status classification and TLS breakdowns of the access summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "base/json.h"
#include "telemetry/count_map.h"
#include "telemetry/records.h"

namespace qv {

// Hit, miss and bypass classification of the cache-status counts.
struct CacheSummary {
  uint64_t Total = 0;
  std::map<std::string, uint64_t> ByStatus;  // keys in upper case
  uint64_t HitEvents = 0;     // HIT, STALE, UPDATING, REVALIDATED
  uint64_t MissEvents = 0;    // MISS, EXPIRED
  uint64_t BypassEvents = 0;  // BYPASS
  uint64_t OtherEvents = 0;
  double HitRatio = 0;
  double MissRatio = 0;
  double BypassRatio = 0;

  friend bool operator==(const CacheSummary&, const CacheSummary&) = default;
};

// TLS protocol, cipher and session-reuse counts.
struct TLSSummary {
  uint64_t Total = 0;          // all access events
  uint64_t HTTPSRequests = 0;  // events with a TLS protocol
  std::map<std::string, uint64_t> ByProtocol;
  std::map<std::string, uint64_t> ByCipher;
  std::map<std::string, uint64_t> BySessionReuse;
  double SessionReuseRatio = 0;  // "reused" / Total

  friend bool operator==(const TLSSummary&, const TLSSummary&) = default;
};

constexpr auto jsonMembers(const CacheSummary*) {
  using R = CacheSummary;
  return std::tuple{json::member("total", &R::Total),
                    json::member("by_status", &R::ByStatus),
                    json::member("hit_events", &R::HitEvents),
                    json::member("miss_events", &R::MissEvents),
                    json::member("bypass_events", &R::BypassEvents),
                    json::member("other_events", &R::OtherEvents),
                    json::member("hit_ratio", &R::HitRatio),
                    json::member("miss_ratio", &R::MissRatio),
                    json::member("bypass_ratio", &R::BypassRatio)};
}

constexpr auto jsonMembers(const TLSSummary*) {
  using R = TLSSummary;
  return std::tuple{json::member("total", &R::Total),
                    json::member("https_requests", &R::HTTPSRequests),
                    json::member("by_protocol", &R::ByProtocol),
                    json::member("by_cipher", &R::ByCipher),
                    json::member("by_session_reuse", &R::BySessionReuse),
                    json::member("session_reuse_ratio", &R::SessionReuseRatio)};
}

// Classifies a map from cache status to count (keys merged case-insensitively).
CacheSummary cacheSummaryFromMap(const CountMap& byCacheStatus);

// The TLS view of an access summary.
TLSSummary tlsSummaryFromAccess(const AccessSummary& access);

}  // namespace qv
