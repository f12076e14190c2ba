// The analytics views of the live store, each computed under its read lock.
#pragma once

#include "analytics/cache_tls.h"
#include "analytics/security.h"
#include "analytics/upstream_traffic.h"
#include "analytics/zones.h"
#include "telemetry/state.h"

namespace qv::analytics {

// Zones of the per-server series: the `limit` busiest (0: all), counting all.
HTTPZonesReport HTTPZones(const State& state, size_t limit = 0);
// Zones of the per-location series, as HTTPZones.
HTTPZonesReport LocationZones(const State& state, size_t limit = 0);
// Zones of the per-policy series, as HTTPZones.
HTTPZonesReport PolicyZones(const State& state, size_t limit = 0);
// Traffic per upstream address: the `limit` busiest (0: all), counting all.
UpstreamTrafficReport UpstreamTraffic(const State& state, size_t limit = 0);
// Cache classification of the access summary's cache-status counts.
qv::CacheSummary CacheSummary(const State& state);
// TLS breakdowns of the access summary.
qv::TLSSummary TLSSummary(const State& state);
// Security insights of the access and WAF summaries.
qv::SecurityInsights SecurityInsights(const State& state);

}  // namespace qv::analytics
