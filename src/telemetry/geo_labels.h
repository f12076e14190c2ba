// The geo labels the access and WAF recordings count.
#pragma once

#include <string>

#include "geo/geo_resolver.h"

namespace qv::labels {

// The four geo labels of one GeoInfo (lower-cased, "unknown" when empty).
struct GeoLabels {
  std::string country;
  std::string network;
  std::string asn;
  std::string region;
};
GeoLabels geoLabels(const GeoInfo& g);
// The same into `out`, reusing its strings' storage.
void geoLabelsInto(const GeoInfo& g, GeoLabels& out);

}  // namespace qv::labels
