/*
 * Gives each access event its geo record and labels in two steps. The first runs per event and
 * sets the labels at once when the lookup is already decided; the second completes a batch's
 * remaining lookups in one resolver call and must come before the fold, which counts those labels.
 * Without a resolver, records read "unknown" and the summary is empty.
 */
#include "telemetry/geo_lookups.h"

#include <utility>
#include <vector>

namespace qv {

GeoLookups::GeoLookups(std::unique_ptr<GeoResolver> resolver) : resolver_(std::move(resolver)) {}

void GeoLookups::lookupInto(std::string_view address, GeoInfo& out) const {
  if (resolver_) {
    resolver_->LookupInto(address, out);
    return;
  }
  out = GeoInfo{};
  out.CountryCode = "unknown";
  out.NetworkType = "unknown";
}

void GeoLookups::prepare(std::string_view clientAddr, PreparedAccess& p) const {
  if (resolver_) {
    resolver_->PrepareLookup(clientAddr, p.geo_, p.geoRecord_);
  } else {
    p.geo_.key.clear();
    p.geo_.decided = true;
    lookupInto(clientAddr, p.geoRecord_);  // the unknown record
  }
  if (p.geo_.decided) p.setGeoLabels();
}

void GeoLookups::finish(std::span<const AccessBatchLine> lines) const {
  // Every geo lookup not finished yet, in order and before the store's lock;
  // a line whose lookup an earlier attempt finished is not looked up again.
  thread_local std::vector<PreparedAccess*> events;
  events.clear();
  for (const auto& l : lines) {
    if (l.event && !l.prepared->geoFinished_) events.push_back(l.prepared);
  }
  // Marked before the early return, so events also count as finished when there is no resolver.
  for (PreparedAccess* p : events) p->geoFinished_ = true;
  if (!resolver_ || events.empty()) return;
  thread_local std::vector<GeoResolver::Finish> run;
  run.clear();
  // The run points into the events themselves, so the resolver's results land there without
  // copying.
  for (PreparedAccess* p : events) run.push_back({&p->geo_, &p->geoRecord_});
  resolver_->FinishLookups(run);
  // Events decided in prepare() have their labels already.
  for (PreparedAccess* p : events) {
    if (!p->geo_.decided) p->setGeoLabels();
  }
}

namespace {

// A key in both maps gets the sum: 3 in `a` and 2 in `b` give 5.
GeoCounts mergeMaps(const CountMap& a, const CountMap& b) {
  GeoCounts out;
  for (const auto& [k, v] : a) out[k] += v;
  for (const auto& [k, v] : b) out[k] += v;
  return out;
}

}  // namespace

GeoSummary GeoLookups::summary(const AccessSummary& access, const WAFSummary& waf) const {
  if (!resolver_) return GeoSummary{};
  GeoSummary s = resolver_->Summary();
  s.ByCountry = mergeMaps(access.ByCountry, waf.ByCountry);
  s.ByNetwork = mergeMaps(access.ByNetwork, waf.ByNetwork);
  s.ByASN = mergeMaps(access.ByASN, waf.ByASN);
  s.ByRegion = mergeMaps(access.ByRegion, waf.ByRegion);
  return s;
}

}  // namespace qv
