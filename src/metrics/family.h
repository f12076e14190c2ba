// What the exposition and the catalog know of one metric family.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// The kind of a family's samples. A histogram is exposed as three counter
// families: <name>_bucket, <name>_sum and <name>_count.
enum class MetricType : uint8_t { Counter, Gauge, Histogram };

// One metric family: written by the exposition, listed by the catalog.
struct MetricFamily {
  std::string_view name;  // a histogram's base name
  MetricType type;
  std::string_view help;   // a histogram's parts append " bucket", " sum" or " count"
  std::string_view group;  // catalogue group; empty for a family the catalog leaves out
};

// The TYPE line word of a family's samples: "counter" or "gauge" ("counter" for a histogram's parts).
constexpr std::string_view sampleTypeName(MetricType t) { return t == MetricType::Gauge ? "gauge" : "counter"; }

}  // namespace qv
