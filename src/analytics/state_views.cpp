#include "analytics/state_views.h"

namespace qv::analytics {

HTTPZonesReport HTTPZones(const State& state) {
  return httpZonesReport(state.Read([](const StateView& v) { return httpZonesFromSeries(v.httpSeries); }));
}

HTTPZonesReport LocationZones(const State& state) {
  return httpZonesReport(state.Read([](const StateView& v) { return httpZonesFromSeries(v.locationSeries); }));
}

HTTPZonesReport PolicyZones(const State& state) {
  return httpZonesReport(state.Read([](const StateView& v) { return httpZonesFromSeries(v.policySeries); }));
}

UpstreamTrafficReport UpstreamTraffic(const State& state) {
  return upstreamTrafficReport(
      state.Read([](const StateView& v) { return upstreamTrafficFromSeries(v.upstreamSeries); }));
}

qv::CacheSummary CacheSummary(const State& state) {
  return state.Read([](const StateView& v) { return cacheSummaryFromMap(v.accessSummary.ByCacheStatus); });
}

qv::TLSSummary TLSSummary(const State& state) {
  return state.Read([](const StateView& v) { return tlsSummaryFromAccess(v.accessSummary); });
}

qv::SecurityInsights SecurityInsights(const State& state) {
  return state.Read(
      [](const StateView& v) { return securityInsightsFromSummaries(v.accessSummary, v.wafSummary); });
}

}  // namespace qv::analytics
