/*
 * Turns raw log field texts into the labels that events are counted under. Most functions trim the
 * text first, then either map it to a fixed set of constants or keep a shortened, lower-cased form
 * of it. Those that return a view avoid a heap copy, so the view may point into the argument, a
 * constant or the caller's LabelBuf and lives no longer than that. Host and geo labels share the
 * last steps, labelOr and then lowerInto.
 */
#include "telemetry/labels.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/strings.h"
#include "telemetry/records.h"
#include "telemetry/state.h"

namespace qv {

namespace {
// True when trimming cannot change `s`: both end bytes are ASCII and not blanks.
bool untrimmable(std::string_view s) {
  // A byte from 0x80 up may be part of a multi-byte character, which is left to trimSpace;
  // answering false only costs the full trim.
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  return !s.empty() && plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()));
}
}  // namespace

// The result points into one of the given texts and is empty when none qualifies: {" - ", "web"}
// gives "web".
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
  // "TLSv1.3" becomes "TLSV1_3" before normalizeLabel sees it.
  std::string out = toUpperASCII(t);
  std::replace(out.begin(), out.end(), ' ', '_');
  std::replace(out.begin(), out.end(), '.', '_');
  return normalizeLabel(out);
}

std::string normalizeTLSReused(std::string_view text) {
  std::string t = toLowerASCII(trimSpace(text));
  // Nginx writes "r" for a resumed session and "." for a new one; the other spellings cover plain
  // flags.
  if (t.empty() || t == "-" || t == "." || t == "0" || t == "no" || t == "off" || t == "false") return "not_reused";
  if (t == "1" || t == "r" || t == "on" || t == "yes" || t == "true" || t == "reused") return "reused";
  return normalizeLabel(t);
}

std::string itoa(int64_t v) {
  // The longest int64_t text, the minimum with its sign, has 20 characters, so the conversion
  // cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string statusClass(int64_t status) {
  if (status <= 0) return "unknown";
  // Integer division keeps the leading digits: 404 gives "4xx", 99 gives "0xx".
  return itoa(status / 100) + "xx";
}

namespace labels {

std::string_view labelOr(std::string_view value, std::string_view fallback) {
  std::string_view v = firstNonEmpty({value, fallback});
  return v.substr(0, std::min(v.size(), kMaxLabelBytes));
}

// The answer is a constant and never the client's own text, so arbitrary methods cannot add
// labels: " get " gives "GET" and "PROPFIND" gives "OTHER".
std::string_view methodLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "UNKNOWN";
  static constexpr std::string_view known[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
  for (auto k : known) {
    if (equalFoldASCII(t, k)) return k;
  }
  return "OTHER";
}

std::string_view schemeLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "unknown";
  if (equalFoldASCII(t, "http")) return "http";
  if (equalFoldASCII(t, "https")) return "https";
  return "other";
}

std::string_view protocolLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "unknown";
  // Spellings with and without the minor version keep separate labels: "HTTP/2" and "HTTP/2.0" are
  // not merged.
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {"HTTP/1.0", "HTTP_1.0"}, {"HTTP/1.1", "HTTP_1.1"}, {"HTTP/2.0", "HTTP_2.0"},
      {"HTTP/3.0", "HTTP_3.0"}, {"HTTP/2", "HTTP_2"},     {"HTTP/3", "HTTP_3"}};
  for (const auto& [text, label] : known) {
    if (equalFoldASCII(t, text)) return label;
  }
  return "other";
}

std::string_view upstreamStatusLabel(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.empty() || v == "-") return "none";
  // Nginx lists one status per upstream tried, separated by commas; the first is kept, so "502,
  // 200" gives "502".
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return v;
  return trimSpace(v.substr(0, comma));
}

namespace {
// Writes the ASCII-lower-cased `v` (at most kMaxLabelBytes bytes) to `buf`.
std::string_view lowerInto(std::string_view v, LabelBuf& buf) {
  // The clamp keeps the write inside buf whatever the caller passes, and changing only A to Z
  // leaves the length as it is.
  size_t n = std::min(v.size(), kMaxLabelBytes);
  for (size_t i = 0; i < n; ++i) {
    char c = v[i];
    buf.data[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf.data, n);
}

// normalizeGeoLabel(firstNonEmpty({v, "unknown"})): lower-casing changes
// neither the trimming nor the "-" check, so the label is the lower-cased
// bounded value.
std::string geoLabel(std::string_view v) {
  LabelBuf buf;
  return std::string(geoLabelInto(v, buf));
}
}  // namespace

std::string_view geoLabelInto(std::string_view v, LabelBuf& buf) { return lowerInto(labelOr(v, "unknown"), buf); }

std::string_view hostLabel(std::string_view s, LabelBuf& buf) {
  // Lower-casing changes none of the bytes looked at here ('[', ']', ':',
  // '-', white space), so the cuts are made first and the copy last.
  std::string_view h = trimSpace(s);
  if (!h.empty() && h[0] == '[') {
    // Bracketed IPv6 literal: keep the address with its brackets, drop a
    // ":port" after the closing bracket.
    size_t close = h.find(']');
    // "[::1]:8080" becomes "[::1]"; without a closing bracket followed by a colon the text stays
    // whole.
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') h = h.substr(0, close + 1);
  } else {
    size_t colon = h.find(':');
    // "Example.com:443" is cut to "Example.com", but a text that starts with a colon is kept, as
    // the cut would leave nothing.
    if (colon != std::string_view::npos && colon > 0) h = h.substr(0, colon);
  }
  std::string_view label = labelOr(h, "none");
  if (label == "none") return "none";
  return lowerInto(label, buf);
}

GeoLabels geoLabels(const GeoInfo& g) {
  return GeoLabels{geoLabel(g.CountryCode), geoLabel(g.NetworkType), geoLabel(g.ASN), geoLabel(g.Region)};
}

void addGeoCounts(WAFSummary& s, const GeoLabels& l) {
  addCount(s.ByCountry, l.country);
  addCount(s.ByNetwork, l.network);
  // Comparing with the lower-case word is enough, because geoLabel has already lower-cased the
  // value and filled in empty ones.
  if (l.asn != "unknown") addCount(s.ByASN, l.asn);
  if (l.region != "unknown") addCount(s.ByRegion, l.region);
}


}  // namespace labels
}  // namespace qv
