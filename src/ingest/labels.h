// The label rules: how a logged text becomes a metric label. Each rule is
// written once, as a copy-free form (a view of the input, a constant or a
// caller's buffer) and, where callers want one, a string-returning form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/strings.h"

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

// The file name of a rule file without its folder and ".conf", at most 80
// bytes ("unknown" when empty): a view into `path` or the constant.
std::string_view ruleFileLabel(std::string_view path);

// A tag lower-cased and trimmed into `buf`; the view is valid while `buf` lives.
std::string_view foldTag(std::string_view tag, std::string& buf);
// The label of a folded tag: "capec" for every CAPEC tag, attack, paranoia
// and CRS tags whole, others cut to 80 bytes; empty for an empty tag.
std::string_view tagLabelOfFolded(std::string_view folded);

}  // namespace qv::labels

namespace qv {

// First value that, trimmed, is neither empty nor "-", returned trimmed; "" when none.
std::string_view firstNonEmpty(std::initializer_list<std::string_view> values);

// Upper-cased method: GET, PUT, HEAD, POST, PATCH, DELETE, OPTIONS, else "OTHER" ("UNKNOWN" when empty).
std::string normalizeMethod(std::string_view s);
// Lower-cased host without its port, bounded like every label ("none" when empty or "-").
std::string normalizeHost(std::string_view s);
// "http", "https", "other" or "unknown".
std::string normalizeScheme(std::string_view s);
// "HTTP_1.0", "HTTP_1.1", "HTTP_2.0", "HTTP_3.0", "HTTP_2", "HTTP_3", "other" or "unknown".
std::string normalizeProtocol(std::string_view s);
// First status of a comma-separated upstream status list ("none" when empty or "-").
std::string normalizeUpstreamStatus(std::string_view s);
// Trimmed label cut to 96 bytes; "none" for an empty text or "-".
std::string normalizeLabel(std::string_view s);
// Trimmed, lower-cased, then normalizeLabel: the key of the state's geo counts.
std::string normalizeGeoLabel(std::string_view text);
// "TLSV1_3" for "TLSv1.3"; "none" for an empty text or "-".
std::string normalizeTLSProtocol(std::string_view text);
// "reused", "not_reused" or the lower-cased label.
std::string normalizeTLSReused(std::string_view text);
// "2xx" for 200, "0xx" for 99, "unknown" for 0 and below.
std::string statusClass(int64_t status);
// Decimal text of an integer.
std::string itoa(int64_t v);
// Syslog severity name for a digit 0-7, else the trimmed text in lower case.
std::string normalizeSeverity(std::string_view s);
// Base name of a rule file without ".conf", at most 80 bytes ("unknown" when empty).
std::string normalizeRuleFile(std::string_view path);
// Tag label: "capec" for every CAPEC tag, attack/paranoia/CRS tags whole, others cut to 80 bytes.
std::string normalizeTagLabel(std::string_view tag);

}  // namespace qv
