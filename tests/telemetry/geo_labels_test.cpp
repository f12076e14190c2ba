/*
 * Checks how the country, network, ASN and region fields of a geo lookup become metric labels:
 * normalized text, or "unknown" where the field holds no value. One test pins literal results;
 * another runs many inputs through both ways of making the labels and compares them with the
 * shared normalizing function.
 */
#include "telemetry/geo_labels.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "ingest/labels.h"
#include "telemetry/state.h"

namespace qv {
namespace {

TEST(GeoLabels, GeoLabels) {
  GeoInfo g;
  g.CountryCode = " US ";
  g.NetworkType = "public";
  g.ASN = "";
  g.Region = "-";
  labels::GeoLabels l = labels::geoLabels(g);
  EXPECT_EQ(l.country, "us");
  EXPECT_EQ(l.network, "public");
  EXPECT_EQ(l.asn, "unknown");
  EXPECT_EQ(l.region, "unknown");
}

// Each of the four labels is the geo label rule applied with "unknown" as the
// fallback, whether made fresh or into the labels of the previous value.
TEST(GeoLabels, GeoLabelsFollowTheGeoLabelRule) {
  // Kept across the whole loop, so text left over from a longer earlier value would show in the
  // next comparison.
  labels::GeoLabels reused;
  for (std::string v : {std::string(""), std::string(" "), std::string("-"), std::string(" - "), std::string("DE"),
                        std::string(" Hosting\t"), std::string("AS64500 Example"), std::string(120, 'Q'),
                        std::string(94, 'a') + "\xc3\xa9Z", std::string("\xc2\xa0x\xe3\x80\x80")}) {
    GeoInfo g;
    g.CountryCode = v;
    g.NetworkType = v;
    g.ASN = v;
    g.Region = v;
    const std::string want = normalizeGeoLabel(firstNonEmpty({v, "unknown"}));
    labels::GeoLabels l = labels::geoLabels(g);
    EXPECT_EQ(l.country, want) << quote(v);
    EXPECT_EQ(l.network, want) << quote(v);
    EXPECT_EQ(l.asn, want) << quote(v);
    EXPECT_EQ(l.region, want) << quote(v);
    labels::geoLabelsInto(g, reused);
    EXPECT_EQ(reused.country, want) << quote(v);
    EXPECT_EQ(reused.network, want) << quote(v);
    EXPECT_EQ(reused.asn, want) << quote(v);
    EXPECT_EQ(reused.region, want) << quote(v);
  }
}

// A negative value becomes 0; others pass through unchanged.
TEST(GeoLabels, NonNeg64) {
  EXPECT_EQ(nonNeg64(-1), 0);
  EXPECT_EQ(nonNeg64(5), 5);
}

}  // namespace
}  // namespace qv
