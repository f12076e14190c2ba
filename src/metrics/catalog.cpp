/*
 * Groups the family table's names by catalogue group, skipping families with an empty group and
 * keeping table order.
 */
#include "metrics/catalog.h"

#include "metrics/family_table.h"

namespace qv {

std::map<std::string, std::vector<std::string>> MetricCatalog() {
  std::map<std::string, std::vector<std::string>> catalog;
  for (const MetricFamily* f : metricFamilies())
    if (!f->group.empty()) catalog[std::string(f->group)].emplace_back(f->name);
  return catalog;
}

}  // namespace qv
