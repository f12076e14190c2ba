// Family writers of the exposition, called by WritePrometheus in a fixed order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "metrics/prom_writer.h"
#include "telemetry/records.h"

namespace qv {

// Access-log families: counters, breakdowns, histograms, then per-series samples.
void emitAccessPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);
// WAF families from the audit log.
void emitWAFPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);
// Derived families: zones, upstream peers, cache, security, coverage.
void emitAdvancedPrometheus(std::string& out, SeenNames& seen, const MetricsSnapshot& snap);

// One sample per key of a label-count map, keys in ascending byte order, each
// with the single label `label`. An empty map writes nothing.
template <typename Map>
void writeBreakdown(std::string& out, SeenNames& seen, std::string_view name, std::string_view help,
                    std::string_view label, const Map& m) {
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
    writeMetric(out, seen, name, help, "counter", static_cast<double>(e->second), &labels);
  }
}

}  // namespace qv
