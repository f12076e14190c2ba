#include "ingest/labels.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/string_hash.h"
#include "base/strings.h"

namespace qv {

std::string_view firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = trimSpace(v);
    if (!t.empty() && t != "-") return t;
  }
  return {};
}

std::string normalizeTLSProtocol(std::string_view text) {
  labels::LabelBuf buf;
  return std::string(labels::tlsProtocolLabel(text, buf));
}

std::string normalizeTLSReused(std::string_view text) {
  labels::LabelBuf buf;
  return std::string(labels::tlsReusedLabel(text, buf));
}

std::string itoa(int64_t v) {
  labels::LabelBuf buf;
  return std::string(labels::statusLabel(v, buf));
}

std::string statusClass(int64_t status) {
  labels::LabelBuf buf;
  return std::string(labels::statusClassLabel(status, buf));
}

namespace labels {

namespace {
// The label of the first known text equal to `t` (tried byte for byte first,
// as nginx writes them, then ignoring ASCII letter case), else `other`.
template <size_t N>
std::string_view knownLabel(std::string_view t, const std::pair<std::string_view, std::string_view> (&known)[N],
                            std::string_view other) {
  for (const auto& [text, label] : known) {
    if (equalText(t, text)) return label;
  }
  for (const auto& [text, label] : known) {
    if (t.size() == text.size() && equalFoldASCII(t, text)) return label;
  }
  return other;
}
}  // namespace

std::string_view methodLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "UNKNOWN";
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"GET", "GET"},     {"PUT", "PUT"},       {"HEAD", "HEAD"},      {"POST", "POST"},
      {"PATCH", "PATCH"}, {"DELETE", "DELETE"}, {"OPTIONS", "OPTIONS"}};
  return knownLabel(t, kKnown, "OTHER");
}

std::string_view schemeLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "unknown";
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {{"http", "http"}, {"https", "https"}};
  return knownLabel(t, kKnown, "other");
}

std::string_view protocolLabel(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return "unknown";
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {"HTTP/1.0", "HTTP_1.0"}, {"HTTP/1.1", "HTTP_1.1"}, {"HTTP/2.0", "HTTP_2.0"},
      {"HTTP/3.0", "HTTP_3.0"}, {"HTTP/2", "HTTP_2"},     {"HTTP/3", "HTTP_3"}};
  return knownLabel(t, known, "other");
}

std::string_view upstreamStatusLabel(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.empty() || v == "-") return "none";
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return v;
  return trimSpace(v.substr(0, comma));
}

namespace {
// Writes the ASCII-lower-cased `v` (at most kMaxLabelBytes bytes) to `buf`.
std::string_view lowerInto(std::string_view v, LabelBuf& buf) {
  size_t n = std::min(v.size(), kMaxLabelBytes);
  lowerASCIICopy(buf.data, v.data(), n);
  return std::string_view(buf.data, n);
}

}  // namespace

std::string_view tlsProtocolLabel(std::string_view s, LabelBuf& buf) {
  // Upper-casing and the two replacements keep the trimmed ends, so the
  // label is the bounded trimmed text, transformed byte by byte.
  std::string_view t = trimSpace(s);
  if (t.empty() || t == "-") return "none";
  const size_t n = std::min(t.size(), kMaxLabelBytes);
  for (size_t i = 0; i < n; ++i) {
    char c = t[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == ' ' || c == '.') c = '_';
    buf.data[i] = c;
  }
  return std::string_view(buf.data, n);
}

std::string_view tlsReusedLabel(std::string_view s, LabelBuf& buf) {
  std::string_view t = trimSpace(s);
  if (t.empty() || t == "-") return "not_reused";
  // Every keyword is shorter than a label, so the bounded lower-cased text decides.
  const std::string_view l = lowerInto(t, buf);
  if (l == "." || l == "0" || l == "no" || l == "off" || l == "false") return "not_reused";
  if (l == "1" || l == "r" || l == "on" || l == "yes" || l == "true" || l == "reused") return "reused";
  return l;
}

std::string_view statusLabel(int64_t status, LabelBuf& buf) {
  auto [end, ec] = std::to_chars(buf.data, buf.data + sizeof buf.data, status);
  (void)ec;  // 96 bytes hold any 64-bit number
  return std::string_view(buf.data, static_cast<size_t>(end - buf.data));
}

std::string_view statusClassLabel(int64_t status, LabelBuf& buf) {
  if (status <= 0) return "unknown";
  std::string_view digits = statusLabel(status / 100, buf);
  buf.data[digits.size()] = 'x';
  buf.data[digits.size() + 1] = 'x';
  return std::string_view(buf.data, digits.size() + 2);
}

std::string_view geoLabelInto(std::string_view v, LabelBuf& buf) { return lowerInto(labelOr(v, "unknown"), buf); }

std::string_view hostLabel(std::string_view s, LabelBuf& buf) {
  // Lower-casing changes none of the bytes looked at here ('[', ']', ':',
  // '-', white space), so the cuts are made first and the copy last.
  std::string_view h = trimSpace(s);
  if (!h.empty() && h[0] == '[') {
    // Bracketed IPv6 literal: keep the address with its brackets, drop a
    // ":port" after the closing bracket.
    size_t close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':') h = h.substr(0, close + 1);
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos && colon > 0) h = h.substr(0, colon);
  }
  std::string_view label = labelOr(h, "none");
  if (label == "none") return "none";
  return lowerInto(label, buf);
}

std::string_view ruleFileLabel(std::string_view path) {
  std::string_view v = trimSpace(path);
  if (v.empty()) return "unknown";
  size_t slash = v.rfind('/');
  if (slash != std::string_view::npos) v = v.substr(slash + 1);
  if (v.size() >= 5 && endsWith(v, ".conf")) v.remove_suffix(5);
  return v.substr(0, 80);
}

std::string_view foldTag(std::string_view tag, std::string& buf) {
  // Copied and lowered in one pass; a reused buffer is not refilled first.
  buf.resize(tag.size());
  lowerASCIICopy(buf.data(), tag.data(), tag.size());
  return trimSpace(buf);
}

std::string_view tagLabelOfFolded(std::string_view v) {
  if (v.empty()) return "";
  if (startsWith(v, "capec/")) return "capec";
  if (startsWith(v, "paranoia-level/") || startsWith(v, "owasp_crs") || startsWith(v, "attack-")) return v;
  return v.substr(0, 80);
}

}  // namespace labels

std::string normalizeMethod(std::string_view s) { return std::string(labels::methodLabel(s)); }
std::string normalizeScheme(std::string_view s) { return std::string(labels::schemeLabel(s)); }
std::string normalizeProtocol(std::string_view s) { return std::string(labels::protocolLabel(s)); }
std::string normalizeUpstreamStatus(std::string_view s) { return std::string(labels::upstreamStatusLabel(s)); }
std::string normalizeLabel(std::string_view s) { return std::string(labels::labelOr(s, "none")); }

std::string normalizeHost(std::string_view s) {
  labels::LabelBuf buf;
  return std::string(labels::hostLabel(s, buf));
}

// Lower-casing changes neither the trimming nor the "-" check, so the label
// is the lower-cased bounded value.
std::string normalizeGeoLabel(std::string_view text) {
  labels::LabelBuf buf;
  return std::string(labels::lowerInto(labels::labelOr(text, "none"), buf));
}

std::string normalizeSeverity(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '7') {
    static constexpr std::string_view kSeverityNames[] = {"emergency", "alert",  "critical", "error",
                                                 "warning",   "notice", "info",     "debug"};
    return std::string(kSeverityNames[v[0] - '0']);
  }
  return toLowerASCII(v);
}

std::string normalizeRuleFile(std::string_view path) { return std::string(labels::ruleFileLabel(path)); }

std::string normalizeTagLabel(std::string_view tag) {
  std::string buf;
  return std::string(labels::tagLabelOfFolded(labels::foldTag(tag, buf)));
}

}  // namespace qv
