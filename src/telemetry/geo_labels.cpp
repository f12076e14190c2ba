/*
 * Turns a GeoInfo's country code, network type, ASN and region into count labels, copying each out
 * of one shared buffer before the next is made.
 */
#include "telemetry/geo_labels.h"

#include "ingest/labels.h"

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

}  // namespace qv::labels
