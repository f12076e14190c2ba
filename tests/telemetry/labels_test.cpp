/*
 * Checks how raw access-log fields become bounded metric label values. Table-driven cases pin the
 * normalizers to literal results: trimming, the "-" placeholder, letter case and the 96-byte
 * limit. The copy-free helpers are then run over a shared list of awkward inputs and compared with
 * the string-returning normalizers, so the two implementations cannot drift apart unnoticed. A
 * change to a normalizing rule therefore has to be made in both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

#include "ingest/access_event.h"
#include "telemetry/labels.h"
#include "telemetry/state.h"

namespace qv {
namespace {

TEST(LabelsTest, FirstNonEmpty) {
  // Candidates are trimmed before they are judged, so " - " counts as absent just like "-", and
  // the winner comes back trimmed: "  x  " gives "x". Only a lone dash is a placeholder; "--" is
  // kept as a real value.
  EXPECT_EQ(firstNonEmpty({"", " - ", "  x  ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({"-", ""}), "");
  EXPECT_EQ(firstNonEmpty({"--", "y"}), "--");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(LabelsTest, TLSProtocol) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The value is trimmed and upper-cased, and both dots and inner spaces turn into underscores, so
  // "SSL v3.0" becomes "SSL_V3_0". An absent value gives lower-case "none", which cannot be
  // confused with an upper-cased protocol.
  for (const auto& c : std::vector<Case>{{"TLSv1.3", "TLSV1_3"},
                                         {" tlsv1.2 ", "TLSV1_2"},
                                         {"", "none"},
                                         {"-", "none"},
                                         {"SSL v3.0", "SSL_V3_0"}}) {
    EXPECT_EQ(normalizeTLSProtocol(c.in), c.want) << c.in;
  }
  EXPECT_EQ(normalizeTLSProtocol(std::string(120, 'x')).size(), 96u);
}

TEST(LabelsTest, TLSReused) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Known spellings fold into two values whatever their case or surrounding spaces. An unknown
  // word is neither rejected nor mapped to one of them; it passes through lower-cased, as "Maybe"
  // shows.
  for (const auto& c : std::vector<Case>{{"", "not_reused"},     {"-", "not_reused"},  {".", "not_reused"},
                                         {"0", "not_reused"},    {"No", "not_reused"}, {"OFF", "not_reused"},
                                         {"false", "not_reused"}, {"1", "reused"},     {"r", "reused"},
                                         {" R ", "reused"},      {"on", "reused"},     {"YES", "reused"},
                                         {"true", "reused"},     {"Reused", "reused"}, {"Maybe", "maybe"}}) {
    EXPECT_EQ(normalizeTLSReused(c.in), c.want) << c.in;
  }
}

TEST(LabelsTest, StatusClassAndItoa) {
  // The class is the hundreds digit, so 99 and 1 both land in "0xx", while zero and negative codes
  // give "unknown".
  EXPECT_EQ(statusClass(200), "2xx");
  EXPECT_EQ(statusClass(99), "0xx");
  EXPECT_EQ(statusClass(1), "0xx");
  EXPECT_EQ(statusClass(0), "unknown");
  EXPECT_EQ(statusClass(-200), "unknown");
  EXPECT_EQ(statusClass(599), "5xx");
  EXPECT_EQ(itoa(-12), "-12");
  EXPECT_EQ(itoa(0), "0");
  EXPECT_EQ(nonNeg64(-1), 0);
  EXPECT_EQ(nonNeg64(5), 5);
}

// The copy-free label helper gives exactly what normalizeLabel gives after firstNonEmpty.
TEST(LabelsTest, LabelOrAgreesWithNormalizeLabel) {
  // The last input is 95 bytes plus a two-byte letter, 97 in total, so the 96-byte limit falls
  // inside that letter and both paths must treat the split the same way. The input before it wraps
  // x in multi-byte Unicode spaces, which a trim limited to ASCII would leave in place.
  for (std::string v : {std::string(""), std::string("-"), std::string("  "), std::string(" api "),
                        std::string(200, 'a'), std::string(" ") + std::string(100, 'b') + " ",
                        std::string("\xe2\x80\x83x\xe2\x80\x83"), std::string(95, 'c') + "\xc3\xa9"}) {
    for (const char* fb : {"none", "unknown", "_"}) {
      EXPECT_EQ(std::string(labels::labelOr(v, fb)), normalizeLabel(firstNonEmpty({v, fb}))) << v;
    }
  }
}

TEST(LabelsTest, GeoLabels) {
  GeoInfo g;
  g.CountryCode = " US ";
  g.NetworkType = "public";
  g.ASN = "";
  g.Region = "-";
  labels::GeoLabels l = labels::geoLabels(g);
  // Country is trimmed and lower-cased; an empty field and a "-" field both fall back to
  // "unknown".
  EXPECT_EQ(l.country, "us");
  EXPECT_EQ(l.network, "public");
  EXPECT_EQ(l.asn, "unknown");
  EXPECT_EQ(l.region, "unknown");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Texts that exercise trimming, letter case, ports, brackets, "-" and the
// 96-byte bound of the copy-free label helpers.
std::vector<std::string> labelInputs() {
  // Near the end, 94 letters plus a two-byte letter fill exactly 96 bytes, so the cut falls
  // cleanly before the Z. The last host name is already over the limit without its port.
  return {"",
          " ",
          "-",
          " - ",
          "get",
          " Get\t",
          "OPTIONS",
          "options ",
          "PROPFIND",
          "g\xc3\xa9t",
          "\xc2\xa0POST\xe3\x80\x80",
          "HTTP",
          "hTtPs",
          "ftp",
          "http/1.1",
          "HTTP/2",
          " HTTP/3.0 ",
          "HTTP/1.1x",
          "Example.COM",
          "Example.COM:8443",
          ":8080",
          "-:80",
          " a :80",
          "[2001:DB8::1]:443",
          "[2001:db8::1]",
          "[::1",
          "[::1]x",
          "NONE",
          "502",
          "502, 504",
          " 502 ,200",
          ", 200",
          "-, 200",
          std::string(120, 'H'),
          std::string(94, 'a') + "\xc3\xa9Z",
          std::string(100, 'B') + ":8080"};
}

TEST(LabelsTest, CopyFreeHelpersAgreeWithNormalizers) {
  for (const std::string& v : labelInputs()) {
    EXPECT_EQ(std::string(labels::methodLabel(v)), normalizeMethod(v)) << quote(v);
    EXPECT_EQ(std::string(labels::schemeLabel(v)), normalizeScheme(v)) << quote(v);
    EXPECT_EQ(std::string(labels::protocolLabel(v)), normalizeProtocol(v)) << quote(v);
    EXPECT_EQ(std::string(labels::upstreamStatusLabel(v)), normalizeUpstreamStatus(v)) << quote(v);
    // The host helper takes a caller-supplied buffer. Its result is turned into a std::string
    // while buf is still in scope, so the comparison never depends on the buffer's later contents.
    labels::LabelBuf buf;
    EXPECT_EQ(std::string(labels::hostLabel(v, buf)), normalizeHost(v)) << quote(v);
  }
}

TEST(LabelsTest, GeoLabelsAgreeWithNormalizeGeoLabel) {
  for (const std::string& v : labelInputs()) {
    GeoInfo g;
    g.CountryCode = v;
    g.NetworkType = v;
    g.ASN = v;
    g.Region = v;
    // One expected value serves the four fields, because they share the same fallback and the same
    // normalizing rule.
    const std::string want = normalizeGeoLabel(firstNonEmpty({v, "unknown"}));
    labels::GeoLabels l = labels::geoLabels(g);
    EXPECT_EQ(l.country, want) << quote(v);
    EXPECT_EQ(l.network, want) << quote(v);
    EXPECT_EQ(l.asn, want) << quote(v);
    EXPECT_EQ(l.region, want) << quote(v);
  }
}

}  // namespace
}  // namespace qv
