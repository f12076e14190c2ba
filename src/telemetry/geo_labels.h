// The geo labels the access and WAF recordings count.
#pragma once

#include <string>

#include "geo/geo_resolver.h"

namespace qv {
struct WAFSummary;
}  // namespace qv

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

// Counts the geo labels of a WAF event into four maps: country and network
// always, ASN and region unless "unknown" (the access recording counts its
// prepared labels by the same rule).
void addGeoCounts(WAFSummary& s, const GeoLabels& l);

}  // namespace qv::labels
