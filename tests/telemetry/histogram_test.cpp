/*
 * Checks cumulative histograms: an observed value raises the bucket of every bound at or above it
 * and "+Inf", together with the count and the sum. Factory functions make histograms with their
 * labels at zero, observe() and observeCustom() add values, and the quantile functions turn bucket
 * counts back into bounds. The tests read the counts by label, by iteration or through a plain
 * map. A histogram filled by hand, without the factory, is covered as well.
 */
#include "telemetry/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv {
namespace {

// Bucket counts of a histogram as an ordinary map, for whole-map comparisons.
std::map<std::string, uint64_t> bucketsOf(const Histogram& h) {
  return std::map<std::string, uint64_t>(h.Buckets.begin(), h.Buckets.end());
}

const std::vector<std::string> kLatencyLabels = {"0.001", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                 "0.5",   "1",     "2.5",  "5",     "10",   "+Inf"};

TEST(Histogram, NewHistogramsListEveryLabelInBoundOrder) {
  struct Case {
    const char* name;
    Histogram h;
    std::vector<std::string> labels;
  };
  std::vector<Case> cases = {
      {"latency", newHistogram(), kLatencyLabels},
      {"size", newSizeHistogram(),
       {"128", "512", "1024", "4096", "16384", "65536", "262144", "1048576", "4194304", "16777216", "+Inf"}},
      {"score", newScoreHistogram(), {"1", "2", "3", "4", "5", "10", "20", "30", "50", "100", "+Inf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& [label, count] : c.h.Buckets) {
      got.emplace_back(label);
      EXPECT_EQ(count, 0u) << label;
    }
    // Comparing vectors makes the order count: iteration follows the bounds, not the text, where
    // "10" would come before "2".
    EXPECT_EQ(got, c.labels);
    EXPECT_EQ(c.h.Count, 0u);
    EXPECT_EQ(c.h.Sum, 0.0);
  }
}

TEST(Histogram, LabelTextsAgreeForEveryBound) {
  std::vector<double> all(latencyBuckets.begin(), latencyBuckets.end());
  all.insert(all.end(), sizeBuckets.begin(), sizeBuckets.end());
  all.insert(all.end(), scoreBuckets.begin(), scoreBuckets.end());
  for (double b : all) {
    // Counts are found by label text, so two functions that wrote a bound differently would name
    // different buckets.
    EXPECT_EQ(bucketLabelGeneric(b), bucketToString(b)) << b;
  }
  for (double b : latencyBuckets) EXPECT_EQ(bucketLabel(b), bucketToString(b)) << b;
  EXPECT_EQ(bucketLabel(0.001), "0.001");
  EXPECT_EQ(bucketLabel(2.5), "2.5");
  EXPECT_EQ(bucketLabelGeneric(16777216), "16777216");
  EXPECT_EQ(bucketLabelGeneric(10), "10");
  EXPECT_EQ(bucketToString(0.3), "0.3");
}

TEST(Histogram, ObserveLatencyValues) {
  struct Case {
    double value;
    uint64_t count;
    double sum;
    std::vector<std::string> raised;  // labels at 1; every other label at 0
  };
  // Bounds are inclusive: 0.25 raises "0.25" itself, while 0.0011 just misses "0.001". A negative
  // value leaves count, sum and buckets untouched, but 0 is valid and lands in each bucket. 12 is
  // above the largest bound, so "+Inf" alone counts it.
  std::vector<Case> cases = {
      {0.3, 1, 0.3, {"0.5", "1", "2.5", "5", "10", "+Inf"}},
      {-1, 0, 0, {}},
      {12, 1, 12, {"+Inf"}},
      {0.25, 1, 0.25, {"0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}},
      {0, 1, 0, kLatencyLabels},
      {10, 1, 10, {"10", "+Inf"}},
      {0.0011, 1, 0.0011, {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Histogram h = newHistogram();
    observe(h, c.value);
    EXPECT_EQ(h.Count, c.count);
    EXPECT_DOUBLE_EQ(h.Sum, c.sum);
    std::map<std::string, uint64_t> want;
    // Zeros are filled in first, so the comparison also fails when a label is absent or was raised
    // without need.
    for (const auto& l : kLatencyLabels) want[l] = 0;
    for (const auto& l : c.raised) want[l] = 1;
    EXPECT_EQ(bucketsOf(h), want);
  }
}

TEST(Histogram, ObserveCustomSizeIsInclusive) {
  Histogram h = newSizeHistogram();
  observeCustom(h, sizeBuckets, 1024);
  EXPECT_EQ(h.Buckets.get("512"), 0u);
  EXPECT_EQ(h.Buckets.get("128"), 0u);
  for (const char* l : {"1024", "4096", "16384", "65536", "262144", "1048576", "4194304", "16777216", "+Inf"}) {
    EXPECT_EQ(h.Buckets.get(l), 1u) << l;
  }
}

TEST(Histogram, ObserveOnHistogramWithoutPrefilledLabelsCreatesThem) {
  // A histogram built by hand (as a merge of series would build it) is
  // observed by label, not by position.
  Histogram h;
  observe(h, 0.3);
  observe(h, 0.02);
  EXPECT_EQ(h.Count, 2u);
  EXPECT_EQ(h.Buckets.get("+Inf"), 2u);
  EXPECT_EQ(h.Buckets.get("0.025"), 1u);
  EXPECT_EQ(h.Buckets.get("0.5"), 2u);
  // Neither value is at or below 0.01, so this label was not created at all. The prefilled
  // histogram has it with 0, which is why the loop below walks the labels of h.
  EXPECT_FALSE(h.Buckets.contains("0.01"));
  // Same histogram through the prefilled path gives the same non-zero counts.
  Histogram p = newHistogram();
  observe(p, 0.3);
  observe(p, 0.02);
  for (const auto& [label, count] : h.Buckets) EXPECT_EQ(p.Buckets.get(label), count) << label;
}

TEST(Histogram, ObserveCustomWithOtherBoundsUsesLabels) {
  std::vector<double> bounds = {0.5, 3};
  Histogram h = newCustomHistogram(bounds);
  observeCustom(h, bounds, 1);
  observeCustom(h, bounds, 0.5);
  // 1 is above 0.5 and raises "3" and "+Inf"; 0.5 raises all three, which gives 1, 2 and 2.
  EXPECT_EQ(bucketsOf(h), (std::map<std::string, uint64_t>{{"0.5", 1}, {"3", 2}, {"+Inf", 2}}));
}

TEST(Histogram, NonFiniteValuesKeepHistogramWritable) {
  Histogram h = newHistogram();
  observe(h, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.Buckets.get("+Inf"), 0u);
  observe(h, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.Count, 0u);
  observe(h, std::numeric_limits<double>::infinity());
  EXPECT_EQ(h.Count, 1u);
  EXPECT_EQ(h.Buckets.get("+Inf"), 1u);
  EXPECT_EQ(h.Buckets.get("10"), 0u);
  // Infinity counts as an event but is left out of the sum. One such value would otherwise make
  // the sum infinite for good, and JSON has no number for that.
  EXPECT_EQ(h.Sum, 0.0);
  observe(h, 1e308);
  // Together the two values exceed the largest double, about 1.8e308, so plain addition would give
  // infinity.
  observe(h, 1e308);
  EXPECT_TRUE(std::isfinite(h.Sum));
  EXPECT_EQ(h.Count, 3u);
  EXPECT_EQ(h.Buckets.get("+Inf"), h.Count);
  EXPECT_FALSE(json::encode(h).empty());
}

TEST(Histogram, BucketsAreCumulativeAndInfEqualsCount) {
  Histogram h = newHistogram();
  // Thirteen values, of which -3 is dropped. 0 and 0.0004 are within 0.001, so that bucket ends at
  // 2; 11 and 100 are above 10, so "10" ends at 12 - 2 = 10.
  for (double v : {0.0, 0.0004, 0.003, 0.02, 0.07, 0.3, 0.7, 2.0, 4.0, 9.0, 11.0, 100.0, -3.0}) observe(h, v);
  EXPECT_EQ(h.Count, 12u);
  EXPECT_EQ(h.Buckets.get("+Inf"), h.Count);
  uint64_t prev = 0;
  for (const auto& label : kLatencyLabels) {
    uint64_t c = h.Buckets.get(label);
    EXPECT_GE(c, prev) << label;
    prev = c;
  }
  EXPECT_EQ(h.Buckets.get("0.001"), 2u);
  EXPECT_EQ(h.Buckets.get("10"), 10u);
}

TEST(Histogram, Quantiles) {
  struct Case {
    const char* name;
    std::vector<double> values;
    QuantileSummary want;
  };
  // Each expected row is the count and then five quantiles. A quantile is the bound of the first
  // bucket whose count reaches its rank, not an observed value. In "ten values" the buckets reach
  // 5 at 0.001, 9 at 0.05 and 10 at 1, so rank 5 gives 0.001 and rank 10 gives 1. A value past the
  // largest bound is reported as that bound.
  std::vector<Case> cases = {
      {"empty", {}, {0, 0, 0, 0, 0, 0}},
      {"mixed", {0.002, 0.002, 0.2, 3}, {4, 0.005, 5, 5, 5, 5}},
      {"above largest bound", {20}, {1, 10, 10, 10, 10, 10}},
      {"zero", {0}, {1, 0.001, 0.001, 0.001, 0.001, 0.001}},
      {"ten values",
       {0.001, 0.001, 0.001, 0.001, 0.001, 0.04, 0.04, 0.04, 0.04, 0.9},
       {10, 0.001, 0.05, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h = newHistogram();
    for (double v : c.values) observe(h, v);
    EXPECT_EQ(quantilesFromHistogram(h), c.want);
  }
}

TEST(Histogram, QuantileSkipsUnparsableLabelsAndMissingEntries) {
  Histogram h;
  h.Count = 4;
  h.Buckets["junk"] = 4;
  h.Buckets["2"] = 1;
  h.Buckets["0.5"] = 3;
  h.Buckets["+Inf"] = 4;
  // Bounds sorted numerically: 0.5 (3), 2 (1): rank 2 is reached at 0.5, rank 4 never.
  EXPECT_EQ(histQuantile(h, 0.5), 0.5);
  // No finite bucket reaches rank 4, so the largest finite bound is returned.
  EXPECT_EQ(histQuantile(h, 1), 2);
  Histogram onlyInf;
  onlyInf.Count = 3;
  onlyInf.Buckets["+Inf"] = 3;
  // "+Inf" is not a usable bound, and with no other the result is 0.
  EXPECT_EQ(histQuantile(onlyInf, 0.5), 0);
  // Small q: rank rounds up to at least 1.
  Histogram one = newHistogram();
  observe(one, 0.07);
  EXPECT_EQ(histQuantile(one, 0.0001), 0.1);
}

TEST(Histogram, JSONFormSortsLabelsByByte) {
  Histogram h = newScoreHistogram();
  observeCustom(h, scoreBuckets, 7);
  // In byte order '+' comes before the digits, and "10" and "100" come before "2", unlike the
  // order of iteration.
  EXPECT_EQ(json::encodeCompact(h),
            R"({"count":1,"sum":7,"buckets":{"+Inf":1,"1":0,"10":1,"100":1,"2":0,"20":1,"3":0,"30":1,"4":0,"5":0,"50":1}})");
}

// Values on, just below and just above every bound of each constant list,
// and the extremes: every read (iteration, get, find) gives, under each
// label, the number of values at or below its bound, as the "le" rule says.
TEST(Histogram, EveryBoundaryCountsAsTheLeRuleSays) {
  struct List {
    std::span<const double> bounds;
    Histogram (*make)();
  };
  const List lists[] = {{latencyBuckets, newHistogram}, {sizeBuckets, newSizeHistogram}, {scoreBuckets, newScoreHistogram}};
  for (const auto& [bounds, make] : lists) {
    // -0.0 compares equal to 0 and so is not dropped as negative. With three values per bound
    // added below, the twelve latency bounds give 5 + 36 = 41 observations.
    std::vector<double> values = {0.0, -0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::denorm_min()};
    for (double b : bounds) {
      values.push_back(b);
      // The nearest double below the bound belongs in its bucket and the nearest one above does
      // not, so a comparison that mishandles equality or rounds would show up.
      values.push_back(std::nextafter(b, 0.0));
      values.push_back(std::nextafter(b, HUGE_VAL));
    }
    Histogram h = make();
    for (double v : values) observeCustom(h, bounds, v);
    ASSERT_EQ(h.Count, values.size());
    size_t i = 0;
    for (const auto& [label, count] : h.Buckets) {
      uint64_t want = 0;
      // The entry after the last bound is "+Inf", which takes all the values.
      for (double v : values) want += (i == bounds.size() || v <= bounds[i]) ? 1 : 0;
      EXPECT_EQ(count, want) << label;
      EXPECT_EQ(h.Buckets.get(label), want) << label;
      EXPECT_EQ((*h.Buckets.find(label)).second, want) << label;
      ++i;
    }
    EXPECT_EQ(i, bounds.size() + 1);
  }
}

// Writing an entry by label leaves every other count as it was, and later
// observations still add to every bucket at or above the value.
TEST(Histogram, WritingAnEntryKeepsTheOthers) {
  Histogram h = newHistogram();
  for (double v : {0.003, 0.3, 0.3, 7.0, 50.0}) observe(h, v);
  const auto before = bucketsOf(h);
  // The bucket held 3 before: 0.003 and twice 0.3. The 9 is more than the count of "1" above it,
  // yet it must stay, and the 0.2 observed below raises it to 10.
  h.Buckets["0.5"] = 9;
  auto want = before;
  want["0.5"] = 9;
  EXPECT_EQ(bucketsOf(h), want);
  observe(h, 0.2);
  for (const auto& label : kLatencyLabels) {
    if (label == "0.25" || label == "0.5" || label == "1" || label == "2.5" || label == "5" || label == "10" ||
        label == "+Inf") {
      ++want[label];
    }
  }
  EXPECT_EQ(bucketsOf(h), want);
  // The entries keep their order, "+Inf" last.
  std::vector<std::string> order;
  for (const auto& [label, count] : h.Buckets) order.emplace_back(label);
  EXPECT_EQ(order, kLatencyLabels);
}

TEST(Histogram, CopiesAreIndependent) {
  Histogram a = newHistogram();
  observe(a, 0.2);
  Histogram b = a;
  // Bucket storage shared between the copies would raise the count in a as well.
  observe(b, 0.2);
  EXPECT_EQ(a.Count, 1u);
  EXPECT_EQ(a.Buckets.get("0.25"), 1u);
  EXPECT_EQ(b.Buckets.get("0.25"), 2u);
}

}  // namespace
}  // namespace qv
