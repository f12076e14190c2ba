// Merging of latency histograms of many series into one working histogram per
// zone or upstream, and its quantile summary.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "telemetry/histogram.h"

namespace qv {

// Accumulates histograms: counts and sums added, bucket counts added label by label.
class LatencyMerge {
 public:
  // Adds every count of `h` (labels outside the latency list are kept too).
  void add(const Histogram& h);
  // The merged histogram: every latency label and "+Inf" present, plus any other label seen.
  Histogram histogram() const;
  // Quantile summary of the merged histogram.
  QuantileSummary quantiles() const { return quantilesFromHistogram(histogram()); }

 private:
  uint64_t count_ = 0;
  double sum_ = 0;
  std::array<uint64_t, latencyBuckets.size() + 1> known_{};  // latency labels, then "+Inf"
  std::map<std::string, uint64_t> extra_;
};

}  // namespace qv
