/*
 * Turns a triage row into a WAF exclusion for the row's rule, target and path, with the row's
 * counts and samples as its note. The path is cut to characters an exclusion may hold, and the
 * finished exclusion must pass checkExclusion before it is returned.
 */
#include "api/triage_suggestion.h"

#include <fmt/format.h>

#include <string>

namespace qv {

namespace {

bool pathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '~' || c == '-';
}

std::string evidence(const TriageRow& r) {
  std::string note = fmt::format("rule {} matched {} on {} {}: {} times ({} blocked, {} detected", r.RuleID,
                                 r.Target.empty() ? "the request" : r.Target, r.Site,
                                 r.Location.empty() ? "(location unknown)" : r.Location, r.Count, r.Blocked,
                                 r.Detected);
  // Shown only when the count has an error margin.
  if (r.Error > 0) note += fmt::format(", up to {} possibly of other rows", r.Error);
  note += fmt::format(") from {} to {}; samples:", formatRFC3339(r.FirstSeen), formatRFC3339(r.LastSeen));
  for (const TriageSample& s : r.Samples) note += fmt::format(" {} {}", s.RequestID, s.URI);
  return note;
}

}  // namespace

std::string exclusionPathOf(std::string_view path) {
  // For example "/shop/a b" gives "/shop/a", while "shop" has no leading slash and gives "/".
  size_t n = 0;
  while (n < path.size() && n < kExclusionPathMax && pathChar(path[n])) ++n;
  std::string out(path.substr(0, n));
  if (out.empty() || out.front() != '/') return "/";
  return out;
}

Result<WAFExclusion> suggestExclusion(const TriageRow& row) {
  // A shortened target would name something other than what the rule matched.
  if (row.TargetCut) return {{}, Error::make("the matched target is longer than a triage row keeps")};
  WAFExclusion e;
  e.RuleID = row.RuleID;
  e.Target = row.Target;
  e.Path = exclusionPathOf(row.PathPrefix);
  e.Key = row.Key;
  // The evidence contains request URIs, so it goes through safeExclusionNote before it becomes the
  // note.
  e.Note = safeExclusionNote(evidence(row));
  if (Error err = checkExclusion(e); !err.ok()) return {{}, err};
  return {e, {}};
}

}  // namespace qv
