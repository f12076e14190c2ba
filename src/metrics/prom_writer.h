// Prometheus text exposition (format 0.0.4): one sample line at a time into a
// growing text buffer, HELP/TYPE announced once per name per exposition.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv {

// Label name to label value. Names are written in ascending byte order.
using PromLabels = std::map<std::string, std::string, std::less<>>;

// The metric names whose HELP/TYPE pair one exposition has already written.
class SeenNames {
 public:
  // Adds `name`; true when it was not present before.
  bool insert(std::string_view name);
  // True when `name` has been announced.
  bool contains(std::string_view name) const;
  size_t size() const { return names_.size(); }

 private:
  // Looks names up by view, so a name already announced costs no copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> names_;
  std::string last_;  // the most recent name, checked first
};

// Appends the shortest round-trip text of `v`: plain from 1e-4 up to below 1e6,
// exponent form ("1e+06", "1.234567e+06", "1e-05") outside; "+Inf", "-Inf", "NaN".
void appendPromValue(std::string& out, double v);
std::string formatPromValue(double v);

// Escapes a label value: backslash, double quote and line feed.
std::string promEscape(std::string_view value);

// Writes one sample (preceded by `# HELP`/`# TYPE` the first time `name` is seen).
// `labels` may be null.
void writeMetric(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                 std::string_view type, double value, const PromLabels* labels);

// A fresh label set holding every pair of `labels` (which may be null).
PromLabels copyLabels(const PromLabels* labels);

// The keys of a breakdown map in ascending byte order.
template <typename Map>
std::vector<std::string> sortedStringMap(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& kv : m) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// 1 for true, 0 for false.
inline double boolFloat(bool b) { return b ? 1.0 : 0.0; }
// A count as a sample value.
inline double num(uint64_t v) { return static_cast<double>(v); }
inline double num(int64_t v) { return static_cast<double>(v); }

// Bucket labels (without "+Inf") of the latency, size and anomaly-score histograms.
std::vector<std::string> bucketLabels();
std::vector<std::string> sizeBucketLabels();
std::vector<std::string> scoreBucketLabels();

// Writes histogram samples: <name>_bucket once per label of `bucketList` and
// once for "+Inf" (`le` in its sorted place among the labels, value from
// `cumulative`, same length as bucketList plus one), then <name>_sum and
// <name>_count; all three as counters with help "<help> bucket|sum|count".
void emitHistogramValues(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                         const PromLabels* labels, const std::vector<std::string>& bucketList,
                         const std::vector<uint64_t>& cumulative, double sum, uint64_t count);

// Writes a histogram record (members Count, Sum and Buckets: label -> cumulative
// count) with the given bucket labels; a missing bucket is written as 0.
template <typename Hist>
void emitHistogramCustom(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                         const PromLabels* labels, const Hist& h, const std::vector<std::string>& bucketList) {
  std::vector<uint64_t> cumulative;
  cumulative.reserve(bucketList.size() + 1);
  // Buckets usually iterate in bound order; walk them alongside the list and
  // fall back to a lookup where the orders differ.
  auto next = h.Buckets.begin();
  auto countOf = [&](std::string_view label) -> uint64_t {
    if (next != h.Buckets.end() && std::string_view(next->first) == label) return static_cast<uint64_t>((next++)->second);
    auto it = h.Buckets.find(std::string(label));
    return it == h.Buckets.end() ? 0 : static_cast<uint64_t>(it->second);
  };
  for (const auto& label : bucketList) cumulative.push_back(countOf(label));
  cumulative.push_back(countOf("+Inf"));
  emitHistogramValues(out, seen, name, help, labels, bucketList, cumulative, static_cast<double>(h.Sum),
                      static_cast<uint64_t>(h.Count));
}

// Writes a latency histogram (bucketLabels()).
template <typename Hist>
void emitHistogram(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                   const PromLabels* labels, const Hist& h) {
  static const std::vector<std::string> latency = bucketLabels();
  emitHistogramCustom(out, seen, name, help, labels, h, latency);
}

}  // namespace qv
