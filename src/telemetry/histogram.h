// Histograms with cumulative buckets addressed by the text of their upper bound,
// the three fixed bound lists, and quantile estimates read off the buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qv {

// Upper bounds of request and upstream times, in seconds.
inline constexpr std::array<double, 12> latencyBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1,    2.5,   5,    10};
// Upper bounds of request and response sizes, in bytes.
inline constexpr std::array<double, 10> sizeBuckets{128,    512,     1024,    4096,    16384,
                                                     65536,  262144,  1048576, 4194304, 16777216};
// Upper bounds of WAF anomaly scores, in score points.
inline constexpr std::array<double, 10> scoreBuckets{1, 2, 3, 4, 5, 10, 20, 30, 50, 100};

// The label of the bucket that counts every observation.
inline constexpr std::string_view kInfBucket = "+Inf";

// Map from bucket label to cumulative count. Behaves like a small map: lookup
// by label, insertion with operator[], iteration in insertion order (a
// histogram built by newHistogram/newCustomHistogram iterates its bounds in
// ascending order with "+Inf" last). The JSON encoder writes the keys sorted by
// byte value. Entries are never removed.
//
// A histogram over one of the three constant bound lists keeps its counts in
// an inline array beside a pointer to the shared label texts, so observing a
// value touches no heap memory and copying one copies no strings; labels
// outside that layout live in a side list.
class BucketMap {
 public:
  using key_type = std::string;
  using mapped_type = uint64_t;
  // What iteration yields: the label and its count.
  using value_type = std::pair<std::string_view, uint64_t>;
  // Largest number of layout entries (bounds plus "+Inf").
  static constexpr size_t kMaxLayout = 16;

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = BucketMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    value_type operator*() const { return m_->entry(i_, cum_); }
    pointer operator->() const { return pointer{m_->entry(i_, cum_)}; }
    const_iterator& operator++() {
      ++i_;
      if (i_ < m_->layoutEntries_) cum_ += m_->counts_[i_];
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    friend class BucketMap;
    const_iterator(const BucketMap* m, size_t i) : m_(m), i_(i), cum_(m->cumulative(i)) {}
    const BucketMap* m_ = nullptr;
    size_t i_ = 0;
    uint64_t cum_ = 0;  // cumulative count of a layout entry i_
  };
  using iterator = const_iterator;

  BucketMap() = default;

  size_t size() const { return layoutEntries_ + extra_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The entry with the label, or end().
  const_iterator find(std::string_view label) const;
  // 1 when the label is present, else 0.
  size_t count(std::string_view label) const { return find(label) == end() ? 0 : 1; }
  bool contains(std::string_view label) const { return find(label) != end(); }
  // The count under the label; 0 when the label is absent.
  uint64_t get(std::string_view label) const;
  // The count under the label, inserting it at 0 when absent. A histogram
  // written this way keeps its entries in plain form from then on.
  uint64_t& operator[](std::string_view label);

  friend bool operator==(const BucketMap& a, const BucketMap& b);

 private:
  friend struct HistogramAccess;
  // Position of the label in iteration order; size() when absent.
  size_t indexOf(std::string_view label) const;
  // The count under layout entry i: the observations in its bucket and every
  // bucket below; 0 past the layout.
  uint64_t cumulative(size_t i) const {
    uint64_t c = 0;
    for (size_t k = 0; k <= i && k < layoutEntries_; ++k) c += counts_[k];
    return c;
  }
  // Entry i, given the cumulative count of a layout entry.
  value_type entry(size_t i, uint64_t cum) const {
    if (i < layoutEntries_) return {labels_[i], cum};
    const auto& e = extra_[i - layoutEntries_];
    return {e.first, e.second};
  }
  value_type at(size_t i) const { return entry(i, cumulative(i)); }
  // Moves the layout entries, with their cumulative counts, into the side
  // list, so that any entry can be written directly.
  void dropLayout();

  // Layout: bounds_[0..layoutEntries_-2] with their labels, then "+Inf".
  // counts_[i] counts the observations of bucket i alone (above bound i-1,
  // at or below bound i; the last one above every bound), so an observation
  // adds to one counter; reads sum them up to the entry.
  const double* bounds_ = nullptr;
  const std::string* labels_ = nullptr;
  size_t layoutEntries_ = 0;
  std::array<uint64_t, kMaxLayout> counts_{};
  std::vector<std::pair<std::string, uint64_t>> extra_;
};

// A distribution: count, sum and cumulative buckets ("le" convention).
//
// Observation rules: a negative value and NaN are ignored entirely; +Inf is
// counted in Count and "+Inf" but not added to Sum; Sum saturates at the
// largest finite double. So Sum is always finite and every histogram can be
// written as JSON and as Prometheus text.
struct Histogram {
  uint64_t Count = 0;
  double Sum = 0;
  BucketMap Buckets;

  friend bool operator==(const Histogram&, const Histogram&) = default;
};

// Quantile estimates of one histogram (bucket bounds, no interpolation).
struct QuantileSummary {
  uint64_t Count = 0;
  double P50 = 0;
  double P90 = 0;
  double P95 = 0;
  double P99 = 0;
  double Max = 0;

  friend bool operator==(const QuantileSummary&, const QuantileSummary&) = default;
};

// Label texts of the latency bounds followed by "+Inf", computed once.
const std::vector<std::string>& latencyLabels();

// A histogram over the latency bounds with every label at 0.
Histogram newHistogram();
// A histogram over the given ascending bounds with every label at 0.
Histogram newCustomHistogram(std::span<const double> bounds);
// A histogram over the size bounds.
Histogram newSizeHistogram();
// A histogram over the anomaly-score bounds.
Histogram newScoreHistogram();

// Records one value against the latency bounds.
void observe(Histogram& h, double value);
// Records one value against the given ascending bounds.
void observeCustom(Histogram& h, std::span<const double> bounds, double value);

// Label of a latency bound ("0.001", "2.5", "10").
std::string bucketLabel(double bound);
// Label of any bound: integral bounds as decimal integers, others as bucketLabel.
std::string bucketLabelGeneric(double bound);
// Shortest plain decimal text of a value.
std::string bucketToString(double value);

// Estimate of quantile q (0 < q <= 1): the smallest finite bound whose bucket
// reaches rank ceil(Count*q); the largest finite bound when none does; 0 when empty.
double histQuantile(const Histogram& h, double q);
// Count, p50, p90, p95, p99 and max of a histogram.
QuantileSummary quantilesFromHistogram(const Histogram& h);

// JSON forms.
constexpr auto jsonMembers(const Histogram*) {
  return std::tuple{json::member("count", &Histogram::Count), json::member("sum", &Histogram::Sum),
                    json::member("buckets", &Histogram::Buckets)};
}
constexpr auto jsonMembers(const QuantileSummary*) {
  return std::tuple{json::member("count", &QuantileSummary::Count), json::member("p50", &QuantileSummary::P50),
                    json::member("p90", &QuantileSummary::P90), json::member("p95", &QuantileSummary::P95),
                    json::member("p99", &QuantileSummary::P99), json::member("max", &QuantileSummary::Max)};
}

}  // namespace qv
