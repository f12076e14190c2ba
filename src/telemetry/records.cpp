/*
 * Builds summaries whose histograms carry their bounds from the start, ranks count maps into top
 * lists, and moves tailer figures between log status records.
 */
#include "telemetry/records.h"

#include <algorithm>

namespace qv {

AccessSummary newAccessSummary() {
  AccessSummary s;
  s.RequestTime = newHistogram();
  s.UpstreamTime = newHistogram();
  s.RequestLengthHist = newSizeHistogram();
  s.BytesSentHist = newSizeHistogram();
  s.BodyBytesHist = newSizeHistogram();
  return s;
}

WAFSummary newWAFSummary() {
  WAFSummary s;
  s.AnomalyScoreHist = newScoreHistogram();
  return s;
}

std::vector<TopItem> topItems(const CountMap& m, int64_t n) {
  std::vector<TopItem> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.push_back(TopItem{k, v});
  // Breaking ties by key keeps the order independent of how the map iterates.
  auto less = [](const TopItem& a, const TopItem& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  };
  // Only the first n places get sorted: with a=3, b=5, c=3 and n=2 the result is b, a.
  if (n > 0 && static_cast<size_t>(n) < items.size()) {
    std::partial_sort(items.begin(), items.begin() + n, items.end(), less);
    items.resize(static_cast<size_t>(n));
  } else {
    std::sort(items.begin(), items.end(), less);
  }
  return items;
}

// Assigns rather than adds, since the reading holds running totals.
void applyReading(LogStatus& s, const LogReading& r) {
  s.BytesRead = r.BytesRead;
  s.LagBytes = r.LagBytes;
  s.Rotations = r.Rotations;
  s.Truncations = r.Truncations;
  s.LinesCut = r.LinesCut;
}

void keepReading(const LogStatus& from, LogStatus& to) {
  // The initialiser is positional, so it must follow LogReading's field order; swapped counters of
  // the same type would still compile.
  applyReading(to, LogReading{from.BytesRead, from.LagBytes, from.Rotations, from.Truncations, from.LinesCut});
  to.OffsetError = from.OffsetError;
}

}  // namespace qv
