#include "telemetry/geo_labels.h"

#include "ingest/labels.h"
#include "telemetry/records.h"

namespace qv::labels {

GeoLabels geoLabels(const GeoInfo& g) {
  GeoLabels l;
  geoLabelsInto(g, l);
  return l;
}

void geoLabelsInto(const GeoInfo& g, GeoLabels& out) {
  LabelBuf buf;
  out.country.assign(geoLabelInto(g.CountryCode, buf));
  out.network.assign(geoLabelInto(g.NetworkType, buf));
  out.asn.assign(geoLabelInto(g.ASN, buf));
  out.region.assign(geoLabelInto(g.Region, buf));
}

void addGeoCounts(WAFSummary& s, const GeoLabels& l) {
  addCount(s.ByCountry, l.country);
  addCount(s.ByNetwork, l.network);
  if (l.asn != "unknown") addCount(s.ByASN, l.asn);
  if (l.region != "unknown") addCount(s.ByRegion, l.region);
}

}  // namespace qv::labels
