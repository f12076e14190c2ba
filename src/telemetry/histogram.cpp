#include "telemetry/histogram.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "base/strings.h"

namespace qv {

// Grants the observation code access to the index layout of a BucketMap.
struct HistogramAccess {
  static std::vector<BucketMap::value_type>& entries(BucketMap& m) { return m.entries_; }
  static void setLayout(BucketMap& m, const double* p, size_t n) {
    m.layout_ = p;
    m.layoutSize_ = n;
  }
  static bool hasLayout(const BucketMap& m, std::span<const double> bounds) {
    return m.layout_ != nullptr && m.layout_ == bounds.data() && m.layoutSize_ == bounds.size() &&
           m.entries_.size() > bounds.size();
  }
};

BucketMap::const_iterator BucketMap::find(std::string_view label) const {
  return std::find_if(entries_.begin(), entries_.end(), [&](const value_type& e) { return e.first == label; });
}

uint64_t BucketMap::get(std::string_view label) const {
  auto it = find(label);
  return it == end() ? 0 : it->second;
}

uint64_t& BucketMap::operator[](std::string_view label) {
  for (auto& e : entries_) {
    if (e.first == label) return e.second;
  }
  entries_.emplace_back(std::string(label), 0);
  return entries_.back().second;
}

namespace {

std::vector<std::string> labelsFor(std::span<const double> bounds) {
  std::vector<std::string> out;
  out.reserve(bounds.size());
  for (double b : bounds) out.push_back(bucketLabelGeneric(b));
  return out;
}

// Label texts of the three constant bound lists, computed once; nullptr for other lists.
const std::vector<std::string>* knownLabels(std::span<const double> bounds) {
  static const std::vector<std::string> latency = labelsFor(latencyBuckets);
  static const std::vector<std::string> size = labelsFor(sizeBuckets);
  static const std::vector<std::string> score = labelsFor(scoreBuckets);
  if (bounds.data() == latencyBuckets.data() && bounds.size() == latencyBuckets.size()) return &latency;
  if (bounds.data() == sizeBuckets.data() && bounds.size() == sizeBuckets.size()) return &size;
  if (bounds.data() == scoreBuckets.data() && bounds.size() == scoreBuckets.size()) return &score;
  return nullptr;
}

void addToSum(double& sum, double value) {
  if (std::isinf(value)) return;  // counted, but a sum cannot carry it
  double s = sum + value;
  sum = std::isfinite(s) ? s : DBL_MAX;
}

}  // namespace

Histogram newCustomHistogram(std::span<const double> bounds) {
  Histogram h;
  auto& entries = HistogramAccess::entries(h.Buckets);
  entries.reserve(bounds.size() + 1);
  if (const auto* labels = knownLabels(bounds)) {
    for (const auto& l : *labels) entries.emplace_back(l, 0);
  } else {
    for (double b : bounds) entries.emplace_back(bucketLabelGeneric(b), 0);
  }
  entries.emplace_back(std::string(kInfBucket), 0);
  // Index-based observation is only valid for bound lists whose storage
  // outlives the histogram: the three constant lists.
  if (knownLabels(bounds) != nullptr) HistogramAccess::setLayout(h.Buckets, bounds.data(), bounds.size());
  return h;
}

Histogram newHistogram() { return newCustomHistogram(latencyBuckets); }
Histogram newSizeHistogram() { return newCustomHistogram(sizeBuckets); }
Histogram newScoreHistogram() { return newCustomHistogram(scoreBuckets); }

void observeCustom(Histogram& h, std::span<const double> bounds, double value) {
  if (std::isnan(value) || value < 0) return;
  h.Count += 1;
  addToSum(h.Sum, value);
  if (HistogramAccess::hasLayout(h.Buckets, bounds)) {
    auto& entries = HistogramAccess::entries(h.Buckets);
    size_t first = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
    for (size_t i = first; i < bounds.size(); ++i) entries[i].second += 1;
    entries[bounds.size()].second += 1;
    return;
  }
  for (double b : bounds) {
    if (value <= b) h.Buckets[bucketLabelGeneric(b)] += 1;
  }
  h.Buckets[kInfBucket] += 1;
}

void observe(Histogram& h, double value) { observeCustom(h, latencyBuckets, value); }

std::string bucketToString(double value) { return formatFloatPlain(value); }

std::string bucketLabel(double bound) { return bucketToString(bound); }

std::string bucketLabelGeneric(double bound) {
  if (std::isfinite(bound) && bound == std::trunc(bound) && std::fabs(bound) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(bound));
  }
  return bucketLabel(bound);
}

double histQuantile(const Histogram& h, double q) {
  if (h.Count == 0) return 0;
  double rankF = std::ceil(static_cast<double>(h.Count) * q);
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
  s.Max = histQuantile(h, 1);
  return s;
}

}  // namespace qv
