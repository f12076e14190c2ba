/*
 * Builds histograms, records values in them and estimates quantiles from the result. One made over
 * a constant bound list starts in layout form, with one counter per bucket and shared label texts,
 * and reads add the counters up into cumulative counts. Any other list, or a write through
 * operator[], gives plain form, whose entries hold cumulative counts themselves. observeCustom
 * therefore checks the form before it counts, while lookup, comparison and the quantiles see the
 * same labels and counts in either form.
 */
#include "telemetry/histogram.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/strings.h"

namespace qv {

// Grants the observation code access to the layout of a BucketMap.
struct HistogramAccess {
  // The map keeps both pointers without owning them, and copies of the map share them, so the
  // arrays must outlive every copy.
  static void setLayout(BucketMap& m, const double* bounds, const std::string* labels, size_t entries) {
    m.bounds_ = bounds;
    m.labels_ = labels;
    m.layoutEntries_ = entries;
  }
  // Lists are matched by address and length, not by their values. After dropLayout the entry count
  // is 0, which even an empty bound list cannot match, since "+Inf" makes it 1.
  static bool hasLayout(const BucketMap& m, std::span<const double> bounds) {
    return m.bounds_ == bounds.data() && m.layoutEntries_ == bounds.size() + 1;
  }
  static uint64_t* counts(BucketMap& m) { return m.counts_.data(); }
  static auto& extra(BucketMap& m) { return m.extra_; }
};

// Layout entries take the first positions and side-list entries follow, the same numbering that
// iterators and at() use.
size_t BucketMap::indexOf(std::string_view label) const {
  for (size_t i = 0; i < layoutEntries_; ++i) {
    if (labels_[i] == label) return i;
  }
  for (size_t i = 0; i < extra_.size(); ++i) {
    if (extra_[i].first == label) return layoutEntries_ + i;
  }
  return size();
}

BucketMap::const_iterator BucketMap::find(std::string_view label) const { return const_iterator(this, indexOf(label)); }

uint64_t BucketMap::get(std::string_view label) const {
  auto it = find(label);
  return it == end() ? 0 : (*it).second;
}

void BucketMap::dropLayout() {
  std::vector<std::pair<std::string, uint64_t>> entries;
  entries.reserve(size());
  // Iteration reads through the layout pointers and the counters, so the copy has to be complete
  // before they are cleared below.
  for (auto [label, n] : *this) entries.emplace_back(std::string(label), n);
  extra_ = std::move(entries);
  bounds_ = nullptr;
  labels_ = nullptr;
  layoutEntries_ = 0;
  counts_ = {};
}

uint64_t& BucketMap::operator[](std::string_view label) {
  if (layoutEntries_ > 0) dropLayout();
  // With the layout gone, a position is directly an index into extra_. The returned reference
  // lasts only until a later insertion makes the vector grow.
  const size_t i = indexOf(label);
  if (i < size()) return extra_[i].second;
  extra_.emplace_back(std::string(label), 0);
  return extra_.back().second;
}

bool operator==(const BucketMap& a, const BucketMap& b) {
  if (a.size() != b.size()) return false;
  // Entries are compared by position with cumulative counts, so a layout map equals a plain one
  // holding the same labels in the same order.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

namespace {

// Label texts of a bound list followed by "+Inf".
std::vector<std::string> labelsFor(std::span<const double> bounds) {
  std::vector<std::string> out;
  out.reserve(bounds.size() + 1);
  for (double b : bounds) out.push_back(bucketLabelGeneric(b));
  out.emplace_back(kInfBucket);
  return out;
}

// Label texts (with "+Inf" last) of the three constant bound lists, computed
// once; nullptr for other lists.
const std::vector<std::string>* knownLabels(std::span<const double> bounds) {
  static const std::vector<std::string> latency = labelsFor(latencyBuckets);
  static const std::vector<std::string> size = labelsFor(sizeBuckets);
  static const std::vector<std::string> score = labelsFor(scoreBuckets);
  static_assert(latencyBuckets.size() < BucketMap::kMaxLayout && sizeBuckets.size() < BucketMap::kMaxLayout &&
                scoreBuckets.size() < BucketMap::kMaxLayout);
  // A list with equal values stored elsewhere does not match and gets plain entries.
  if (bounds.data() == latencyBuckets.data() && bounds.size() == latencyBuckets.size()) return &latency;
  if (bounds.data() == sizeBuckets.data() && bounds.size() == sizeBuckets.size()) return &size;
  if (bounds.data() == scoreBuckets.data() && bounds.size() == scoreBuckets.size()) return &score;
  return nullptr;
}

void addToSum(double& sum, double value) {
  if (std::isinf(value)) return;  // counted, but a sum cannot carry it
  // The caller has already dropped NaN and negative values, so a sum that is not finite can only
  // have overflowed upwards.
  double s = sum + value;
  sum = std::isfinite(s) ? s : DBL_MAX;
}

}  // namespace

Histogram newCustomHistogram(std::span<const double> bounds) {
  Histogram h;
  // The constant lists (whose storage outlives every histogram) use the
  // inline layout; any other list gets plain entries.
  if (const auto* labels = knownLabels(bounds)) {
    HistogramAccess::setLayout(h.Buckets, bounds.data(), labels->data(), labels->size());
    return h;
  }
  auto& extra = HistogramAccess::extra(h.Buckets);
  for (auto& label : labelsFor(bounds)) extra.emplace_back(std::move(label), 0);
  return h;
}

const std::vector<std::string>& latencyLabels() { return *knownLabels(latencyBuckets); }

Histogram newHistogram() { return newCustomHistogram(latencyBuckets); }
Histogram newSizeHistogram() { return newCustomHistogram(sizeBuckets); }
Histogram newScoreHistogram() { return newCustomHistogram(scoreBuckets); }

void observeCustom(Histogram& h, std::span<const double> bounds, double value) {
  if (std::isnan(value) || value < 0) return;
  h.Count += 1;
  addToSum(h.Sum, value);
  if (HistogramAccess::hasLayout(h.Buckets, bounds)) {
    // The value's bucket is the first bound at or above it: the number of
    // bounds below it (bounds ascend), found by halving.
    static_assert(BucketMap::kMaxLayout <= 16);
    const size_t n = bounds.size();
    size_t j = 0;
    // The steps 8, 4, 2 and 1 add up to 15, the most bounds a layout can hold beside "+Inf". For
    // 0.03 on the latency bounds only step 4 is taken (0.025 < 0.03), so j is 4, the bucket of
    // 0.05. For 20, steps 8 and 4 give j = 12, the "+Inf" counter.
    for (size_t step = 8; step > 0; step >>= 1) {
      if (j + step <= n && bounds[j + step - 1] < value) j += step;
    }
    HistogramAccess::counts(h.Buckets)[j] += 1;
    return;
  }
  // Plain entries are cumulative, so each bound at or above the value goes up: with bounds 1, 2
  // and 5, a value of 2 raises "2", "5" and "+Inf".
  for (double b : bounds) {
    if (value <= b) h.Buckets[bucketLabelGeneric(b)] += 1;
  }
  h.Buckets[kInfBucket] += 1;
}

void observe(Histogram& h, double value) { observeCustom(h, latencyBuckets, value); }

std::string bucketToString(double value) { return formatFloatPlain(value); }

std::string bucketLabel(double bound) { return bucketToString(bound); }

std::string bucketLabelGeneric(double bound) {
  // The limit lies just under the int64_t maximum, beyond which the cast would be undefined.
  if (std::isfinite(bound) && bound == std::trunc(bound) && std::fabs(bound) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(bound));
  }
  return bucketLabel(bound);
}

double histQuantile(const Histogram& h, double q) {
  if (h.Count == 0) return 0;
  double rankF = std::ceil(static_cast<double>(h.Count) * q);
  // Rank 0 would be reached by an empty first bucket, so the rank is at least 1.
  uint64_t rank = rankF < 1 ? 1 : static_cast<uint64_t>(rankF);
  std::vector<double> bounds;
  bounds.reserve(h.Buckets.size());
  for (const auto& [label, count] : h.Buckets) {
    if (label == kInfBucket) continue;
    auto v = parseFloat(label);
    if (!v || !std::isfinite(*v)) continue;
    bounds.push_back(*v);
  }
  if (bounds.empty()) return 0;
  std::sort(bounds.begin(), bounds.end());
  for (double b : bounds) {
    // Counts are cumulative, so the first bound to reach the rank is the answer. With three values
    // in bucket 0.01 and one in 0.5, q = 0.5 has rank 2 and gives 0.01, while q = 0.99 has rank 4
    // and gives 0.5.
    if (h.Buckets.get(bucketToString(b)) >= rank) return b;
  }
  return bounds.back();
}

QuantileSummary quantilesFromHistogram(const Histogram& h) {
  QuantileSummary s;
  s.Count = h.Count;
  s.P50 = histQuantile(h, 0.5);
  s.P90 = histQuantile(h, 0.9);
  s.P95 = histQuantile(h, 0.95);
  s.P99 = histQuantile(h, 0.99);
  // This is the bound of the highest bucket in use, not the largest value seen; values above the
  // last bound still report that bound.
  s.Max = histQuantile(h, 1);
  return s;
}

}  // namespace qv
