// Internal label derivation shared by the access and WAF recordings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "geo/geo_resolver.h"

namespace qv {
struct WAFSummary;
}  // namespace qv

namespace qv::labels {

// Longest label kept by normalizeLabel, in bytes.
inline constexpr size_t kMaxLabelBytes = 96;

// normalizeLabel(firstNonEmpty(value, fallback)) without copying: the trimmed
// value (or the fallback) cut to 96 bytes. `fallback` must be a trimmed,
// non-empty label other than "-".
inline std::string_view labelOr(std::string_view value, std::string_view fallback) {
  std::string_view v = trimSpace(value);
  if (v.empty() || v == "-") v = fallback;
  return v.substr(0, std::min(v.size(), kMaxLabelBytes));
}

// normalizeMethod without a copy: "GET" ... "OPTIONS", "OTHER" or "UNKNOWN".
std::string_view methodLabel(std::string_view s);

// normalizeScheme without a copy: "http", "https", "other" or "unknown".
std::string_view schemeLabel(std::string_view s);

// normalizeProtocol without a copy: "HTTP_1.1" and the like, "other" or "unknown".
std::string_view protocolLabel(std::string_view s);

// normalizeUpstreamStatus without a copy: a view into `s` or "none".
std::string_view upstreamStatusLabel(std::string_view s);

// Room for one label of at most kMaxLabelBytes bytes.
struct LabelBuf {
  char data[kMaxLabelBytes];
};

// normalizeTLSProtocol written to `buf` (or the constant "none").
std::string_view tlsProtocolLabel(std::string_view s, LabelBuf& buf);

// normalizeTLSReused written to `buf` (or a constant).
std::string_view tlsReusedLabel(std::string_view s, LabelBuf& buf);

// The decimal text of a status code, written to `buf`.
std::string_view statusLabel(int64_t status, LabelBuf& buf);

// statusClass written to `buf` (or the constant "unknown").
std::string_view statusClassLabel(int64_t status, LabelBuf& buf);

// normalizeHost without a heap copy: the lower-cased label is written to
// `buf` (or is the constant "none"); the view is valid while `buf` lives.
std::string_view hostLabel(std::string_view s, LabelBuf& buf);

// One geo label (lower-cased, "unknown" when empty) written to `buf`.
std::string_view geoLabelInto(std::string_view v, LabelBuf& buf);

// The four geo labels of one GeoInfo (lower-cased, "unknown" when empty).
struct GeoLabels {
  std::string country;
  std::string network;
  std::string asn;
  std::string region;
};
GeoLabels geoLabels(const GeoInfo& g);

// Counts the geo labels of a WAF event into four maps: country and network
// always, ASN and region unless "unknown" (the access recording counts its
// prepared labels by the same rule).
void addGeoCounts(WAFSummary& s, const GeoLabels& l);

}  // namespace qv::labels
