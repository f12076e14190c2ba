// Internal label derivation shared by the access and WAF recordings.
#pragma once

#include <string>
#include <string_view>

#include "geo/geo_resolver.h"

namespace qv::labels {

// Longest label kept by normalizeLabel, in bytes.
inline constexpr size_t kMaxLabelBytes = 96;

// normalizeLabel(firstNonEmpty(value, fallback)) without copying: the trimmed
// value (or the fallback) cut to 96 bytes. `fallback` must be a non-empty
// label other than "-".
std::string_view labelOr(std::string_view value, std::string_view fallback);

// The four geo labels of one GeoInfo (lower-cased, "unknown" when empty).
struct GeoLabels {
  std::string country;
  std::string network;
  std::string asn;
  std::string region;
};
GeoLabels geoLabels(const GeoInfo& g);

// Counts the geo labels into four maps: country and network always, ASN and
// region unless "unknown".
template <typename Summary>
void addGeoCounts(Summary& s, const GeoLabels& l);

}  // namespace qv::labels
