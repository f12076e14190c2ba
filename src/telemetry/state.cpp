#include "telemetry/state.h"

#include <utility>

#include "base/strings.h"

namespace qv {

namespace {
int64_t capacityOf(const Config& cfg) { return cfg.MaxEvents < 1 ? 1000 : cfg.MaxEvents; }
}  // namespace

State::State(const Config& cfg, std::unique_ptr<GeoResolver> resolver)
    : started(now()),
      maxEvents(capacityOf(cfg)),
      accessSummary(newAccessSummary()),
      accessEvents(static_cast<size_t>(capacityOf(cfg))),
      wafSummary(newWAFSummary()),
      wafEvents(static_cast<size_t>(capacityOf(cfg))),
      geo(std::move(resolver)) {
  access.Path = cfg.AccessLogPath;
  audit.Path = cfg.AuditLogPath;
  exporter.Enabled = cfg.ExporterEnabled;
}

std::shared_ptr<State> NewState(const Config& cfg) { return std::make_shared<State>(cfg, NewGeoResolver(cfg)); }

void State::lookupGeoInto(std::string_view address, GeoInfo& out) const {
  if (geo) {
    geo->LookupInto(address, out);
    return;
  }
  out = GeoInfo{};
  out.CountryCode = "unknown";
  out.NetworkType = "unknown";
}

void State::recordGeoWAFLocked(const labels::GeoLabels& g) { labels::addGeoCounts(wafSummary, g); }

namespace {

GeoCounts mergeMaps(const CountMap& a, const CountMap& b) {
  GeoCounts out;
  for (const auto& [k, v] : a) out[k] += v;
  for (const auto& [k, v] : b) out[k] += v;
  return out;
}

}  // namespace

GeoSummary State::geoSummarySnapshotLocked() const {
  if (!geo) return GeoSummary{};
  GeoSummary s = geo->Summary();
  s.ByCountry = mergeMaps(accessSummary.ByCountry, wafSummary.ByCountry);
  s.ByNetwork = mergeMaps(accessSummary.ByNetwork, wafSummary.ByNetwork);
  s.ByASN = mergeMaps(accessSummary.ByASN, wafSummary.ByASN);
  s.ByRegion = mergeMaps(accessSummary.ByRegion, wafSummary.ByRegion);
  return s;
}

StateView State::viewLocked() const {
  return StateView{access,    audit,      accessSummary, httpSeries, locationSeries, policySeries,
                   upstreamSeries, wafSummary, accessEvents,  wafEvents,  nginx,          exporter,
                   runtime,   generated,  logFiles,      upstreams,  host,           started};
}

}  // namespace qv
