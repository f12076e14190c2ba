/*
 * Computes each view inside a State::Read callback and returns it by value. The zone and upstream
 * views share a pattern: the callback yields the limited list and fills in the full group count,
 * and the report is put together after Read has returned.
 */
#include "analytics/state_views.h"

namespace qv::analytics {

namespace {

// `seriesOf` picks the series map, and its callers return it by reference so that the map is not
// copied under the lock.
template <typename SeriesOf>
HTTPZonesReport zonesOf(const State& state, size_t limit, SeriesOf seriesOf) {
  size_t total = 0;
  auto zones = state.Read([&](const StateView& v) { return httpZonesFromSeries(seriesOf(v), limit, &total); });
  return httpZonesReport(std::move(zones), total);
}

}  // namespace

HTTPZonesReport HTTPZones(const State& state, size_t limit) {
  return zonesOf(state, limit, [](const StateView& v) -> const auto& { return v.httpSeries; });
}

HTTPZonesReport LocationZones(const State& state, size_t limit) {
  return zonesOf(state, limit, [](const StateView& v) -> const auto& { return v.locationSeries; });
}

HTTPZonesReport PolicyZones(const State& state, size_t limit) {
  return zonesOf(state, limit, [](const StateView& v) -> const auto& { return v.policySeries; });
}

UpstreamTrafficReport UpstreamTraffic(const State& state, size_t limit) {
  size_t total = 0;
  // The summaries are built from pointers into the live map, so the whole computation must stay
  // inside the callback.
  auto upstreams =
      state.Read([&](const StateView& v) { return upstreamTrafficFromSeries(v.upstreamSeries, limit, &total); });
  return upstreamTrafficReport(std::move(upstreams), total);
}

// The qv:: prefix is needed because this function's name hides the type of the same name.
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
