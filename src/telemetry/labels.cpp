#include "telemetry/labels.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "telemetry/records.h"
#include "telemetry/state.h"

namespace qv {

namespace {
// True when trimming cannot change `s`: both end bytes are ASCII and not blanks.
bool untrimmable(std::string_view s) {
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  return !s.empty() && plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()));
}
}  // namespace

std::string_view firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = untrimmable(v) ? v : trimSpace(v);
    if (!t.empty() && t != "-") return t;
  }
  return {};
}

std::string normalizeTLSProtocol(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty() || t == "-") return "none";
  std::string out = toUpperASCII(t);
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '.', '_');
  return normalizeLabel(out);
}

std::string normalizeTLSReused(std::string_view text) {
  std::string t = toLowerASCII(trimSpace(text));
  if (t.empty() || t == "-" || t == "." || t == "0" || t == "no" || t == "off" || t == "false") return "not_reused";
  if (t == "1" || t == "r" || t == "on" || t == "yes" || t == "true" || t == "reused") return "reused";
  return normalizeLabel(t);
}

std::string itoa(int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string statusClass(int64_t status) {
  if (status <= 0) return "unknown";
  return itoa(status / 100) + "xx";
}

namespace labels {

std::string_view labelOr(std::string_view value, std::string_view fallback) {
  std::string_view v = firstNonEmpty({value, fallback});
  return v.substr(0, std::min(v.size(), kMaxLabelBytes));
}

GeoLabels geoLabels(const GeoInfo& g) {
  return GeoLabels{normalizeGeoLabel(firstNonEmpty({g.CountryCode, "unknown"})),
                   normalizeGeoLabel(firstNonEmpty({g.NetworkType, "unknown"})),
                   normalizeGeoLabel(firstNonEmpty({g.ASN, "unknown"})),
                   normalizeGeoLabel(firstNonEmpty({g.Region, "unknown"}))};
}

template <typename Summary>
void addGeoCounts(Summary& s, const GeoLabels& l) {
  addCount(s.ByCountry, l.country);
  addCount(s.ByNetwork, l.network);
  if (l.asn != "unknown") addCount(s.ByASN, l.asn);
  if (l.region != "unknown") addCount(s.ByRegion, l.region);
}

template void addGeoCounts<AccessSummary>(AccessSummary&, const GeoLabels&);
template void addGeoCounts<WAFSummary>(WAFSummary&, const GeoLabels&);

}  // namespace labels
}  // namespace qv
