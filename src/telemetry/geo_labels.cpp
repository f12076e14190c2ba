#include "telemetry/geo_labels.h"

#include "ingest/labels.h"
#include "telemetry/records.h"

namespace qv::labels {

namespace {
std::string geoLabel(std::string_view v) {
  LabelBuf buf;
  return std::string(geoLabelInto(v, buf));
}
}  // namespace

GeoLabels geoLabels(const GeoInfo& g) {
  return GeoLabels{geoLabel(g.CountryCode), geoLabel(g.NetworkType), geoLabel(g.ASN), geoLabel(g.Region)};
}

void addGeoCounts(WAFSummary& s, const GeoLabels& l) {
  addCount(s.ByCountry, l.country);
  addCount(s.ByNetwork, l.network);
  if (l.asn != "unknown") addCount(s.ByASN, l.asn);
  if (l.region != "unknown") addCount(s.ByRegion, l.region);
}

}  // namespace qv::labels
