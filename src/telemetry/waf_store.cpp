// The WAF part: folding ModSecurity audit transactions in, and reading them back.
#include "telemetry/waf_store.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "ingest/labels.h"
#include "ingest/waf_budget.h"

namespace qv {

// Keeps an offset instead of a string_view because append may move the arena's buffer; view()
// forms the text when it is asked for. With 10 bytes already in the arena, a 4-byte label becomes
// Ref{10, 4}.
void WAFLabels::add(std::vector<Ref>& list, std::string_view v) {
  list.push_back(Ref{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(v.size())});
  arena.append(v);
}

// Arena and lists must be cleared together: a Ref left from an earlier event would point into the
// new event's text. Repeated labels are kept, so two messages with the same rule file label count
// twice in fold.
void WAFLabels::derive(const WAFEvent& ev) {
  labels::geoLabelsInto(ev.Geo, geo);
  arena.clear();
  ruleFiles.clear();
  tags.clear();
  levels.clear();
  for (const auto& m : ev.Messages) {
    if (!m.File.empty()) add(ruleFiles, labels::ruleFileLabel(m.File));
    for (const auto& tag : m.Tags) {
      // One folding serves both lookups, which are independent of each other. add copies what they
      // return into the arena, so the next tag may overwrite `folded`.
      std::string_view f = labels::foldTag(tag, folded);
      if (std::string_view label = labels::tagLabelOfFolded(f); !label.empty()) add(tags, label);
      if (std::string_view level = paranoiaLevelOfFolded(f); !level.empty()) add(levels, level);
    }
  }
}

WAFStore::WAFStore(std::string_view logPath, size_t capacity, size_t eventBytes, size_t maxLabels)
    : summary_(newWAFSummary()),
      events_(capacity),
      eventBytes_(eventBytes),
      labelLimit_(maxLabels),
      overflows_(kAuditLogName) {
  status_.Path = std::string(logPath);
}

// A label that addCountBounded does not accept is recorded in overflows_ under its breakdown's
// name. The plain totals in fold do not pass through here, so the label bound leaves them
// unaffected.
void WAFStore::count(CountMap& m, std::string_view label) {
  if (!addCountBounded(m, label, labelLimit_)) [[unlikely]] overflows_.count(breakdownName(summary_, m));
}

// Needs `l` derived from this same `ev` beforehand: geo labels, rule files, tags and paranoia
// levels are read from `l` alone.
void WAFStore::fold(WAFEvent& ev, const WAFLabels& l, Time t) {
  status_.Events += 1;
  status_.LastEventAt = t;
  // A parse error's text is therefore shown only until the next event is folded; the ParseErrors
  // count stays.
  status_.LastError.clear();
  status_.MessagesOmitted += ev.MessagesOmitted;

  WAFSummary& s = summary_;
  s.TotalEvents += 1;
  if (ev.Interrupted || ev.Action == "blocked") {
    s.BlockedEvents += 1;
  } else {
    s.DetectedEvents += 1;
  }
  if (!ev.Action.empty()) count(s.ByAction, ev.Action);
  if (ev.HTTPCode != 0) count(s.ByStatus, itoa(ev.HTTPCode));
  // Country and network always, ASN and region unless unknown (the access
  // part counts its geo labels by the same rule).
  count(s.ByCountry, l.geo.country);
  count(s.ByNetwork, l.geo.network);
  if (l.geo.asn != "unknown") count(s.ByASN, l.geo.asn);
  if (l.geo.region != "unknown") count(s.ByRegion, l.geo.region);
  // A score of zero or less leaves the breakdown, sum and histogram untouched, which also keeps a
  // negative score from becoming a huge number in the unsigned cast below.
  if (ev.AnomalyScore > 0) {
    count(s.ByAnomalyScore, itoa(ev.AnomalyScore));
    uint64_t sum;
    // The sum stops at the maximum instead of wrapping round to a small number: UINT64_MAX - 2
    // plus 5 gives UINT64_MAX.
    if (__builtin_add_overflow(s.AnomalyScoreSum, static_cast<uint64_t>(ev.AnomalyScore), &sum)) sum = UINT64_MAX;
    s.AnomalyScoreSum = sum;
    observeCustom(s.AnomalyScoreHist, scoreBuckets, static_cast<double>(ev.AnomalyScore));
  }
  for (const auto& id : ev.RuleIDs) {
    if (!id.empty()) count(s.ByRule, id);
  }
  s.MessageMatches += ev.Messages.size();
  for (auto r : l.ruleFiles) count(s.ByRuleFile, l.view(r));
  for (auto r : l.tags) count(s.ByTag, l.view(r));
  for (auto r : l.levels) count(s.ByParanoiaLevel, l.view(r));
  for (const auto& c : ev.Categories) {
    if (!c.empty()) count(s.ByCategory, c);
  }
  for (const auto& sev : ev.Severities) {
    if (!sev.empty()) count(s.BySeverity, sev);
  }
  s.LastEventAt = t;

  // Must stay below the counting, which reads the whole event. Views into the texts of `ev` taken
  // before the call must not be used after this point.
  fitWAFEvent(ev, eventBytes_);
  // The event takes the place of the oldest entry, whose storage goes back
  // to the caller.
  std::swap(events_.pushSlot(), ev);
}

// An `err` that is ok still counts as a parse error but leaves the previous LastError standing.
void WAFStore::countParseError(const Error& err) {
  status_.ParseErrors += 1;
  if (!err.ok()) status_.LastError = err.message();
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A breakdown without a test here reads as rule ids, with no error to show it, so a new map needs
// its own line.
const CountMap& breakdown(const WAFSummary& s, std::string_view f) {
  if (f == "rule_file") return s.ByRuleFile;
  if (f == "category") return s.ByCategory;
  if (f == "status") return s.ByStatus;
  if (f == "severity") return s.BySeverity;
  if (f == "action") return s.ByAction;
  if (f == "anomaly_score") return s.ByAnomalyScore;
  if (f == "paranoia_level") return s.ByParanoiaLevel;
  if (f == "tag") return s.ByTag;
  if (f == "country") return s.ByCountry;
  if (f == "network") return s.ByNetwork;
  if (f == "asn") return s.ByASN;
  if (f == "region") return s.ByRegion;
  return s.ByRule;
}

}  // namespace

// `n` limits the matches, not the events looked at: a filter that few events pass can scan the
// whole ring. An event must pass every filter given.
std::vector<WAFEvent> WAFStore::recent(size_t n, std::string_view action, std::string_view category,
                                       std::string_view ruleID) const {
  std::vector<WAFEvent> out;
  for (size_t i = 0; i < events_.size() && out.size() < n; ++i) {
    const WAFEvent& e = events_.fromNewest(i);
    if (!action.empty() && e.Action != action) continue;
    if (!category.empty() && !contains(e.Categories, category)) continue;
    if (!ruleID.empty() && !contains(e.RuleIDs, ruleID)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<TopItem> WAFStore::top(std::string_view field, int64_t n) const {
  return topItems(breakdown(summary_, field), n);
}

}  // namespace qv
