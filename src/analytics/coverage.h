// Static map of the telemetry features: where their data comes from and how far
// each is implemented.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace qv {

// One telemetry feature.
struct MetricCoverageFeature {
  std::string Feature;
  std::string Source;
  std::string Status;
  std::string Detail;
};

constexpr auto jsonMembers(const MetricCoverageFeature*) {
  return std::tuple{json::member("feature", &MetricCoverageFeature::Feature),
                    json::member("source", &MetricCoverageFeature::Source),
                    json::member("status", &MetricCoverageFeature::Status),
                    json::member("detail", &MetricCoverageFeature::Detail)};
}

// The product name and its twelve feature rows.
struct MetricCoverageReport {
  std::string Product;
  std::vector<MetricCoverageFeature> Items;
};

constexpr auto jsonMembers(const MetricCoverageReport*) {
  return std::tuple{json::member("product", &MetricCoverageReport::Product),
                    json::member("items", &MetricCoverageReport::Items)};
}

// The coverage table as a fresh copy; independent of configuration and state.
MetricCoverageReport MetricCoverage();

}  // namespace qv
