// Directory of the metric family names that /metrics exposes, by feeding subsystem.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv {

// Group name -> family names (histograms by their base name), from the family
// table (metrics/family_table.h). A fresh map per call.
std::map<std::string, std::vector<std::string>> MetricCatalog();

}  // namespace qv
