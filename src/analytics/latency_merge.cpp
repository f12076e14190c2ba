/*
 * Adds bucket counts into an array indexed by latency label, with a map for labels outside that
 * list, and turns both back into one histogram on request. The array needs a slot for every label
 * that latencyLabels() returns.
 */
#include "analytics/latency_merge.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

namespace qv {

namespace {

int latencyIndex(std::string_view label) {
  const auto& labels = latencyLabels();
  for (size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == label) return static_cast<int>(i);
  return -1;
}

}  // namespace

void LatencyMerge::add(const Histogram& h) {
  count_ += h.Count;
  double s = sum_ + h.Sum;
  // A sum that overflows is held at the largest double, so the stored sum stays finite.
  sum_ = std::isfinite(s) ? s : std::numeric_limits<double>::max();
  const auto& labels = latencyLabels();
  size_t i = 0;
  for (const auto& [label, n] : h.Buckets) {
    // Histograms built over the latency bounds list them in this order.
    if (i < labels.size() && labels[i] == label) {
      known_[i] += n;
    } else if (int idx = latencyIndex(label); idx >= 0) {
      known_[static_cast<size_t>(idx)] += n;
    } else {
      extra_[std::string(label)] += n;
    }
    // Advances for unmatched labels too; later buckets may then need the search, but their counts
    // still land correctly.
    ++i;
  }
}

Histogram LatencyMerge::histogram() const {
  Histogram h = newHistogram();
  h.Count = count_;
  h.Sum = sum_;
  const auto& labels = latencyLabels();
  for (size_t i = 0; i < labels.size(); ++i) h.Buckets[labels[i]] = known_[i];
  for (const auto& [label, n] : extra_) h.Buckets[label] += n;
  return h;
}

}  // namespace qv
