// The analytics views of the live store, each computed under its read lock.
#pragma once

#include "analytics/cache_tls.h"
#include "analytics/security.h"
#include "analytics/upstream_traffic.h"
#include "analytics/zones.h"
#include "telemetry/state.h"

namespace qv::analytics {

// Zones of the per-server series.
HTTPZonesReport HTTPZones(const State& state);
// Zones of the per-location series.
HTTPZonesReport LocationZones(const State& state);
// Zones of the per-policy series.
HTTPZonesReport PolicyZones(const State& state);
// Traffic per upstream address.
UpstreamTrafficReport UpstreamTraffic(const State& state);
// Cache classification of the access summary's cache-status counts.
qv::CacheSummary CacheSummary(const State& state);
// TLS breakdowns of the access summary.
qv::TLSSummary TLSSummary(const State& state);
// Security insights of the access and WAF summaries.
qv::SecurityInsights SecurityInsights(const State& state);

}  // namespace qv::analytics
