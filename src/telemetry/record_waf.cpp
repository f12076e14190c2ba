// Folding ModSecurity audit transactions into the store.
#include <utility>

#include "telemetry/labels.h"
#include "telemetry/state.h"

namespace qv {

void State::RecordWAFEvent(WAFEvent ev) {
  ev.Geo = lookupGeo(ev.ClientIP);
  const labels::GeoLabels geoL = labels::geoLabels(ev.Geo);

  std::unique_lock lock(mu);
  const Time t = now();

  audit.Events += 1;
  audit.LastEventAt = t;
  audit.LastError.clear();

  qv::WAFSummary& s = wafSummary;
  s.TotalEvents += 1;
  if (ev.Interrupted || ev.Action == "blocked") {
    s.BlockedEvents += 1;
  } else {
    s.DetectedEvents += 1;
  }
  if (!ev.Action.empty()) addCount(s.ByAction, ev.Action);
  if (ev.HTTPCode != 0) addCount(s.ByStatus, itoa(ev.HTTPCode));
  recordGeoWAFLocked(geoL);
  if (ev.AnomalyScore > 0) {
    addCount(s.ByAnomalyScore, itoa(ev.AnomalyScore));
    uint64_t sum;
    if (__builtin_add_overflow(s.AnomalyScoreSum, static_cast<uint64_t>(ev.AnomalyScore), &sum)) sum = UINT64_MAX;
    s.AnomalyScoreSum = sum;
    observeCustom(s.AnomalyScoreHist, scoreBuckets, static_cast<double>(ev.AnomalyScore));
  }
  for (const auto& id : ev.RuleIDs) {
    if (!id.empty()) addCount(s.ByRule, id);
  }
  for (const auto& m : ev.Messages) {
    s.MessageMatches += 1;
    if (!m.File.empty()) addCount(s.ByRuleFile, normalizeRuleFile(m.File));
    for (const auto& tag : m.Tags) {
      std::string label = normalizeTagLabel(tag);
      if (!label.empty()) addCount(s.ByTag, label);
      std::string level = paranoiaLevelFromTag(tag);
      if (!level.empty()) addCount(s.ByParanoiaLevel, level);
    }
  }
  for (const auto& c : ev.Categories) {
    if (!c.empty()) addCount(s.ByCategory, c);
  }
  for (const auto& sev : ev.Severities) {
    if (!sev.empty()) addCount(s.BySeverity, sev);
  }
  s.LastEventAt = t;

  wafEvents.pushSlot() = std::move(ev);
}

void State::RecordAuditParseError(const Error& err) {
  std::unique_lock lock(mu);
  audit.ParseErrors += 1;
  if (err) audit.LastError = err.message();
}

}  // namespace qv
