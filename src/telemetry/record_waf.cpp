// Folding ModSecurity audit transactions into the store.
#include <string>
#include <utility>
#include <vector>

#include "telemetry/labels.h"
#include "telemetry/state.h"

namespace qv {

// Lookups and label building come first, without the lock; then one exclusive section updates the
// counters and stores the event, so readers never see one without the other.
void State::RecordWAFEvent(WAFEvent ev) {
  lookupGeoInto(ev.ClientIP, ev.Geo);
  const labels::GeoLabels geoL = labels::geoLabels(ev.Geo);
  // Per-message labels are derived before the lock as well.
  std::vector<std::string> ruleFiles, tags, levels;
  for (const auto& m : ev.Messages) {
    if (!m.File.empty()) ruleFiles.push_back(normalizeRuleFile(m.File));
    // A tag may yield a label, a paranoia level, both or neither. Repeats are kept, so two
    // messages with the same tag count it twice.
    for (const auto& tag : m.Tags) {
      std::string label = normalizeTagLabel(tag);
      if (!label.empty()) tags.push_back(std::move(label));
      std::string level = paranoiaLevelFromTag(tag);
      if (!level.empty()) levels.push_back(std::move(level));
    }
  }

  std::unique_lock lock(mu);
  const Time t = now();

  audit.Events += 1;
  audit.LastEventAt = t;
  audit.LastError.clear();

  qv::WAFSummary& s = wafSummary;
  s.TotalEvents += 1;
  // An interrupted transaction counts as blocked whatever its action says; each event raises
  // exactly one of the two counters.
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
    // The check for a positive score makes the unsigned cast exact; a sum that would wrap stays at
    // the largest value.
    if (__builtin_add_overflow(s.AnomalyScoreSum, static_cast<uint64_t>(ev.AnomalyScore), &sum)) sum = UINT64_MAX;
    s.AnomalyScoreSum = sum;
    observeCustom(s.AnomalyScoreHist, scoreBuckets, static_cast<double>(ev.AnomalyScore));
  }
  for (const auto& id : ev.RuleIDs) {
    if (!id.empty()) addCount(s.ByRule, id);
  }
  s.MessageMatches += ev.Messages.size();
  for (const auto& f : ruleFiles) addCount(s.ByRuleFile, f);
  for (const auto& t : tags) addCount(s.ByTag, t);
  for (const auto& l : levels) addCount(s.ByParanoiaLevel, l);
  for (const auto& c : ev.Categories) {
    if (!c.empty()) addCount(s.ByCategory, c);
  }
  for (const auto& sev : ev.Severities) {
    if (!sev.empty()) addCount(s.BySeverity, sev);
  }
  s.LastEventAt = t;

  // Must come last: the counting above still reads the event's members, which the move gives away.
  wafEvents.pushSlot() = std::move(ev);
}

void State::RecordAuditParseError(const Error& err) {
  std::unique_lock lock(mu);
  audit.ParseErrors += 1;
  // Without an error text the failure is still counted and the previous message stays.
  if (err) audit.LastError = err.message();
}

}  // namespace qv
