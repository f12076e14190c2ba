// Folding ModSecurity audit transactions into the store.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/labels.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// The labels one event's messages give, kept per thread so that their
// storage serves event after event.
struct MessageLabels {
  std::string arena;  // every label, back to back
  struct Ref {
    uint32_t off, len;
  };
  std::vector<Ref> ruleFiles, tags, levels;
  std::string folded;

  void clear() {
    arena.clear();
    ruleFiles.clear();
    tags.clear();
    levels.clear();
  }
  void add(std::vector<Ref>& list, std::string_view v) {
    list.push_back(Ref{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(v.size())});
    arena.append(v);
  }
  std::string_view view(Ref r) const { return std::string_view(arena).substr(r.off, r.len); }
};

}  // namespace

void State::RecordWAFEvent(WAFEvent ev) { RecordWAFEventFrom(ev); }

void State::RecordWAFEventFrom(WAFEvent& ev) {
  geo.lookupInto(ev.ClientIP, ev.Geo);
  const labels::GeoLabels geoL = labels::geoLabels(ev.Geo);
  // Per-message labels are derived before the lock as well.
  thread_local MessageLabels ml;
  ml.clear();
  for (const auto& m : ev.Messages) {
    if (!m.File.empty()) ml.add(ml.ruleFiles, labels::ruleFileLabel(m.File));
    for (const auto& tag : m.Tags) {
      std::string_view folded = labels::foldTag(tag, ml.folded);
      if (std::string_view label = labels::tagLabelOfFolded(folded); !label.empty()) ml.add(ml.tags, label);
      if (std::string_view level = paranoiaLevelOfFolded(folded); !level.empty()) ml.add(ml.levels, level);
    }
  }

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
  s.MessageMatches += ev.Messages.size();
  for (auto r : ml.ruleFiles) addCount(s.ByRuleFile, ml.view(r));
  for (auto r : ml.tags) addCount(s.ByTag, ml.view(r));
  for (auto r : ml.levels) addCount(s.ByParanoiaLevel, ml.view(r));
  for (const auto& c : ev.Categories) {
    if (!c.empty()) addCount(s.ByCategory, c);
  }
  for (const auto& sev : ev.Severities) {
    if (!sev.empty()) addCount(s.BySeverity, sev);
  }
  s.LastEventAt = t;

  // The event takes the place of the oldest entry, whose storage goes back
  // to the caller.
  std::swap(wafEvents.pushSlot(), ev);
}

void State::RecordAuditParseError(const Error& err) {
  std::unique_lock lock(mu);
  audit.ParseErrors += 1;
  if (!err.ok()) audit.LastError = err.message();
}

}  // namespace qv
