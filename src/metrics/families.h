// Family writers of the exposition, called by WritePrometheus in a fixed order,
// and what they share: writing a family of the table (metrics/family_table.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/family_table.h"
#include "metrics/prom_writer.h"
#include "telemetry/records.h"

namespace qv {

// Access-log families: counters, breakdowns, histograms, then per-series samples.
void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);
// WAF families from the audit log.
void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);
// Derived families: zones, upstream peers, cache, security, coverage.
void emitAdvancedPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);

// Writes one sample of a counter or gauge family (preceded by its HELP/TYPE the first time).
inline void writeMetric(std::string& out, SeenNames& seen, const MetricFamily& f, double value,
                        const PromLabels* labels = nullptr) {
  writeMetric(out, seen, f.name, f.help, sampleTypeName(f.type), value, labels);
}

// Writes a histogram family's samples with the latency buckets (bucketLabels()).
template <typename Hist>
void emitHistogram(std::string& out, SeenNames& seen, const MetricFamily& f, const PromLabels* labels, const Hist& h) {
  emitHistogram(out, seen, f.name, f.help, labels, h);
}

// Writes a histogram family's samples with the given bucket labels.
template <typename Hist>
void emitHistogramCustom(std::string& out, SeenNames& seen, const MetricFamily& f, const PromLabels* labels,
                         const Hist& h, const std::vector<std::string>& bucketList) {
  emitHistogramCustom(out, seen, f.name, f.help, labels, h, bucketList);
}

// One sample of family `f` per key of a label-count map, keys in
// ascending byte order, each with the single label `label`. An empty map writes nothing.
template <typename Map>
void writeBreakdown(std::string& out, SeenNames& seen, const MetricFamily& f, std::string_view label, const Map& m) {
  if (m.empty()) return;
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  PromLabels labels;
  auto& value = labels[std::string(label)];
  for (const auto* e : entries) {
    value = e->first;
    writeMetric(out, seen, f, static_cast<double>(e->second), &labels);
  }
}

}  // namespace qv
