#include "ingest/waf_event.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "base/sha256.h"
#include "base/strings.h"

namespace qv {

namespace {

const JSONValue* member(const JSONValue* obj, std::string_view key) {
  if (obj == nullptr || !obj->isObject()) return nullptr;
  return obj->find(key);
}

// The value when it is an object, else nullptr (everything below reads as absent).
const JSONValue* asMap(const JSONValue* v) { return v != nullptr && v->isObject() ? v : nullptr; }

// Appends `s` unless it is already in the list (checked through `seen`).
void appendDistinct(std::vector<std::string>& list, std::unordered_set<std::string>& seen, const std::string& s) {
  if (seen.insert(s).second) list.push_back(s);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string str(const JSONValue* v) {
  if (v == nullptr) return "";
  switch (v->kind) {
    case JSONValue::Kind::Null: return "";
    case JSONValue::Kind::String: return v->text;
    case JSONValue::Kind::Number: return formatFloatPlain(v->number);
    case JSONValue::Kind::Bool: return v->boolean ? "true" : "false";
    case JSONValue::Kind::Array:
    case JSONValue::Kind::Object: return renderJSON(*v);
  }
  return "";
}

int64_t intNum(const JSONValue* v) {
  if (v == nullptr) return 0;
  if (v->kind == JSONValue::Kind::Number) {
    double t = std::trunc(v->number);
    if (std::isnan(t)) return 0;
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  if (v->kind == JSONValue::Kind::String) {
    std::string_view s = v->text;
    if (auto n = parseInt64(s)) return *n;
    // A well-formed decimal integer beyond the range gives the nearest limit.
    bool neg = !s.empty() && s[0] == '-';
    std::string_view digits = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
    if (allDigits(digits)) {
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return 0;
  }
  return 0;
}

bool boolVal(const JSONValue* v) {
  if (v == nullptr) return false;
  if (v->kind == JSONValue::Kind::Bool) return v->boolean;
  if (v->kind == JSONValue::Kind::String) {
    std::string s = toLowerASCII(v->text);
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

std::vector<std::string> stringSlice(const JSONValue* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->isArray()) return out;
  for (const JSONValue& item : v->items) {
    std::string s = str(&item);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

int64_t anomalyScoreFromMessage(const std::vector<std::string_view>& texts) {
  static const RE2 re(R"((?i)Total Score:\s*([0-9]+))");
  for (std::string_view t : texts) {
    re2::StringPiece sp;
    if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re, &sp)) continue;
    std::string_view digits(sp.data(), sp.size());
    int64_t n = 0;
    if (auto v = parseInt64(digits)) {
      n = *v;
    } else {
      n = std::numeric_limits<int64_t>::max();  // all digits, beyond the range
    }
    if (n > 0) return n;
  }
  return 0;
}

std::string categoryFromRuleID(std::string_view id) {
  std::string_view p = id.substr(0, 3);
  if (p == "913") return "scanner";
  if (p == "920" || p == "921" || p == "922") return "protocol";
  if (p == "930") return "lfi";
  if (p == "931") return "rfi";
  if (p == "932" || p == "933") return "rce";
  if (p == "941") return "xss";
  if (p == "942") return "sqli";
  if (p == "949" || p == "959" || p == "980") return "anomaly";
  return "other";
}

std::string categoryFromTag(std::string_view tag) {
  std::string t = toLowerASCII(tag);
  std::string_view v = trimSpace(t);
  if (v == "attack-reputation-scanner") return "scanner";
  if (startsWith(v, "attack-")) return std::string(v.substr(7));
  return "";
}

std::string normalizeSeverity(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '7') {
    static constexpr std::string_view names[] = {"emergency", "alert",  "critical", "error",
                                                 "warning",   "notice", "info",     "debug"};
    return std::string(names[v[0] - '0']);
  }
  return toLowerASCII(v);
}

std::string normalizeRuleFile(std::string_view path) {
  std::string_view v = trimSpace(path);
  if (v.empty()) return "unknown";
  size_t slash = v.rfind('/');
  if (slash != std::string_view::npos) v = v.substr(slash + 1);
  if (v.size() >= 5 && endsWith(v, ".conf")) v.remove_suffix(5);
  return std::string(v.substr(0, 80));
}

std::string normalizeTagLabel(std::string_view tag) {
  std::string t = toLowerASCII(tag);
  std::string_view v = trimSpace(t);
  if (v.empty()) return "";
  if (startsWith(v, "capec/")) return "capec";
  if (startsWith(v, "paranoia-level/") || startsWith(v, "owasp_crs") || startsWith(v, "attack-")) {
    return std::string(v);
  }
  return std::string(v.substr(0, 80));
}

std::string paranoiaLevelFromTag(std::string_view tag) {
  std::string t = toLowerASCII(tag);
  std::string_view v = trimSpace(t);
  static constexpr std::string_view prefix = "paranoia-level/";
  if (startsWith(v, prefix)) return std::string(v.substr(prefix.size()));
  return "";
}

Result<WAFEvent> ParseWAFAuditLine(std::string_view line) {
  Result<WAFEvent> r;
  auto [root, err] = parseJSON(line);
  if (err) {
    r.error = err;
    return r;
  }
  if (root.kind != JSONValue::Kind::Object && root.kind != JSONValue::Kind::Null) {
    r.error = Error::make("json: cannot unmarshal " + std::string(jsonKindName(root.kind)) +
                          " into value of type object");
    return r;
  }
  const JSONValue* tx = asMap(member(&root, "transaction"));
  if (tx == nullptr) {
    r.error = Error::make("missing transaction object");
    return r;
  }

  WAFEvent& ev = r.value;
  const JSONValue* request = asMap(member(tx, "request"));
  const JSONValue* response = asMap(member(tx, "response"));
  const JSONValue* headers = asMap(member(request, "headers"));
  ev.ID = str(member(tx, "unique_id"));
  ev.Timestamp = str(member(tx, "time_stamp"));
  ev.ClientIP = str(member(tx, "client_ip"));
  ev.Interrupted = boolVal(member(tx, "is_interrupted"));
  ev.Host = str(member(request, "hostname"));
  ev.Method = str(member(request, "method"));
  ev.URI = str(member(request, "uri"));
  ev.UserAgent = str(member(headers, "User-Agent"));
  ev.HTTPCode = intNum(member(response, "http_code"));
  ev.Raw = std::string(line);
  if (ev.ID.empty()) ev.ID = sha256Hex(line).substr(0, 16);
  ev.Action = (ev.Interrupted || ev.HTTPCode == 403) ? "blocked" : "detected";

  const JSONValue* messages = member(tx, "messages");
  if (messages == nullptr || !messages->isArray()) return r;
  std::unordered_set<std::string> seenRules, seenSeverities, seenCategories;
  for (const JSONValue& m : messages->items) {
    if (!m.isObject()) continue;
    const JSONValue* details = asMap(m.find("details"));
    RuleMessage rm;
    rm.RuleID = str(member(details, "ruleId"));
    rm.Message = str(m.find("message"));
    rm.Severity = normalizeSeverity(str(member(details, "severity")));
    rm.File = str(member(details, "file"));
    rm.Line = str(member(details, "lineNumber"));
    rm.Data = str(member(details, "data"));
    rm.Tags = stringSlice(member(details, "tags"));
    std::string match = str(member(details, "match"));

    if (!rm.RuleID.empty()) appendDistinct(ev.RuleIDs, seenRules, rm.RuleID);
    if (!rm.Severity.empty()) appendDistinct(ev.Severities, seenSeverities, rm.Severity);
    if (rm.RuleID.size() >= 3) appendDistinct(ev.Categories, seenCategories, categoryFromRuleID(rm.RuleID));
    for (const std::string& tag : rm.Tags) {
      std::string c = categoryFromTag(tag);
      if (!c.empty()) appendDistinct(ev.Categories, seenCategories, c);
    }
    int64_t score = anomalyScoreFromMessage({rm.Message, match});
    if (score > ev.AnomalyScore) ev.AnomalyScore = score;
    ev.Messages.push_back(std::move(rm));
  }
  return r;
}

}  // namespace qv
