#include "ingest/waf_event.h"

#include <re2/re2.h>
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "base/sha256.h"
#include "base/string_hash.h"
#include "base/strings.h"
#include "ingest/json_nodes.h"
#include "ingest/rule_target.h"

namespace qv {

namespace {

using jsonnodes::DOMNode;
using jsonnodes::Kind;
using jsonnodes::Scalar;
using jsonnodes::TreeNode;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Element i of a list that is being refilled in place: the old element
// (storage kept) or a new one at the end.
template <typename T>
T& slotAt(std::vector<T>& v, size_t i) {
  if (i < v.size()) return v[i];
  return v.emplace_back();
}

// Rule messages a reused event dropped because its line had fewer than the
// line before, kept per thread with their storage for the next event that
// needs more: events differ in their number of messages, and without this
// every such difference frees and then allocates a message's texts anew.
struct SpareMessages {
  static constexpr size_t kMax = 64;
  std::vector<RuleMessage> list;
};

SpareMessages& spareMessages() {
  thread_local SpareMessages s;
  return s;
}

// Message i of a list being refilled in place: the old one, else a spare
// one (its contents are all overwritten), else a new one.
RuleMessage& messageAt(std::vector<RuleMessage>& v, size_t i) {
  if (i >= v.size()) {
    auto& spare = spareMessages().list;
    if (!spare.empty()) {
      RuleMessage& m = v.emplace_back(std::move(spare.back()));
      spare.pop_back();
      return m;
    }
  }
  return slotAt(v, i);
}

// Cuts the list to its first n messages, keeping the ones cut as spares.
void keepMessages(std::vector<RuleMessage>& v, size_t n) {
  auto& spare = spareMessages().list;
  for (size_t i = n; i < v.size() && spare.size() < SpareMessages::kMax; ++i) spare.push_back(std::move(v[i]));
  v.resize(n);
}

// Arrays and objects as compact JSON: only the generic tree can render them,
// so a DOM value asks for the tree instead.
bool renderInto(TreeNode n, std::string& out) {
  out = renderJSON(*n.v);
  return true;
}
bool renderInto(DOMNode, std::string&) { return false; }

// The `str` rule into `out`; false when the value can only be read through
// the generic tree (see renderInto and Scalar::exactZero).
template <typename N>
bool strInto(N n, std::string& out) {
  const Scalar s = n.scalar();
  switch (s.kind) {
    case Kind::Null: out.clear(); return true;
    case Kind::String: setText(out, s.text); return true;
    case Kind::Number:
      if (!s.exactZero) return false;
      out = formatFloatPlain(s.number);
      return true;
    case Kind::Bool: out.assign(s.boolean ? "true" : "false"); return true;
    case Kind::Array:
    case Kind::Object: return renderInto(n, out);
  }
  out.clear();
  return true;
}

int64_t intNumOf(const Scalar& s) {
  if (s.kind == Kind::Number) {
    double t = std::trunc(s.number);
    if (std::isnan(t)) return 0;
    if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  if (s.kind == Kind::String) {
    std::string_view t = s.text;
    if (auto n = parseInt64(t)) return *n;
    // A well-formed decimal integer beyond the range gives the nearest limit.
    bool neg = !t.empty() && t[0] == '-';
    std::string_view digits = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
    if (allDigits(digits)) {
      return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
  }
  return 0;
}

bool boolValOf(const Scalar& s) {
  if (s.kind == Kind::Bool) return s.boolean;
  if (s.kind == Kind::String) {
    return equalFoldASCII(s.text, "true") || s.text == "1" || equalFoldASCII(s.text, "yes");
  }
  return false;
}

// The `stringSlice` rule into `out`, reusing its elements; false as strInto.
template <typename N>
bool sliceInto(N n, std::vector<std::string>& out) {
  size_t k = 0;
  bool ok = true;
  if (n.kind() == Kind::Array) {
    ok = n.eachItem([&](N item) {
      std::string& dst = slotAt(out, k);
      if (!strInto(item, dst)) return false;
      if (!dst.empty()) ++k;
      return true;
    });
  }
  out.resize(k);
  return ok;
}

}  // namespace

std::string str(const JSONValue* v) {
  std::string out;
  strInto(TreeNode{v}, out);
  return out;
}

int64_t intNum(const JSONValue* v) { return intNumOf(TreeNode{v}.scalar()); }

bool boolVal(const JSONValue* v) { return boolValOf(TreeNode{v}.scalar()); }

std::vector<std::string> stringSlice(const JSONValue* v) {
  std::vector<std::string> out;
  sliceInto(TreeNode{v}, out);
  return out;
}

namespace {

// True when some ":" in `t` is followed by white space (as the score
// expression's \s reads it) and a digit: a text without one cannot hold a
// score, and most rule messages have none.
bool hasColonBeforeDigit(std::string_view t) {
  const char* p = t.data();
  const char* const end = p + t.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    if (p == nullptr) return false;
    ++p;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\f' || *p == '\r')) ++p;
    if (p < end && *p >= '0' && *p <= '9') return true;
  }
  return false;
}

// The first "Total Score: N" of one text; 0 when none or N is 0.
int64_t scoreOf(std::string_view t) {
  static const RE2 re(R"((?i)Total Score:\s*([0-9]+))");
  if (!hasColonBeforeDigit(t)) return 0;
  re2::StringPiece sp;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), re, &sp)) return 0;
  std::string_view digits(sp.data(), sp.size());
  if (auto v = parseInt64(digits)) return *v;
  return std::numeric_limits<int64_t>::max();  // all digits, beyond the range
}

}  // namespace

int64_t anomalyScoreFromMessage(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts) {
    if (int64_t n = scoreOf(t); n > 0) return n;
  }
  return 0;
}

namespace {

std::string_view ruleCategory(std::string_view id) {
  int n = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i >= id.size() || id[i] < '0' || id[i] > '9') return "other";
    n = n * 10 + (id[i] - '0');
  }
  switch (n) {
    case 913: return "scanner";
    case 920: case 921: case 922: return "protocol";
    case 930: return "lfi";
    case 931: return "rfi";
    case 932: case 933: return "rce";
    case 941: return "xss";
    case 942: return "sqli";
    case 949: case 959: case 980: return "anomaly";
    default: return "other";
  }
}

std::string_view categoryOfFolded(std::string_view v) {
  if (v == "attack-reputation-scanner") return "scanner";
  if (startsWith(v, "attack-")) return v.substr(7);
  return "";
}

}  // namespace

std::string_view categoryFromRuleID(std::string_view id) { return ruleCategory(id); }

std::string categoryFromTag(std::string_view tag) {
  std::string buf;
  return std::string(categoryOfFolded(labels::foldTag(tag, buf)));
}

std::string_view paranoiaLevelOfFolded(std::string_view v) {
  static constexpr std::string_view kParanoiaPrefix = "paranoia-level/";
  if (startsWith(v, kParanoiaPrefix)) return v.substr(kParanoiaPrefix.size());
  return "";
}

std::string paranoiaLevelFromTag(std::string_view tag) {
  std::string buf;
  return std::string(paranoiaLevelOfFolded(labels::foldTag(tag, buf)));
}

namespace {

// A list of distinct texts in first-seen order, refilled in place.
class DistinctList {
 public:
  explicit DistinctList(std::vector<std::string>& list) : list_(list) {}
  void add(std::string_view s) {
    if (s.empty() || contains(s)) return;
    slotAt(list_, n_++).assign(s);
    if (!seen_.empty()) {
      seen_.emplace(s);
    } else if (n_ == kLinear) {
      for (size_t i = 0; i < n_; ++i) seen_.emplace(list_[i]);
    }
  }
  void finish() { list_.resize(n_); }

 private:
  // Lists up to this length are searched element by element.
  static constexpr size_t kLinear = 16;
  bool contains(std::string_view s) const {
    if (!seen_.empty()) return seen_.contains(s);
    for (size_t i = 0; i < n_; ++i) {
      if (equalText(list_[i], s)) return true;
    }
    return false;
  }
  std::vector<std::string>& list_;
  size_t n_ = 0;
  absl::flat_hash_set<std::string, StringHash, StringEq> seen_;
};

// Fills `ev` from a transaction object, reusing its storage; false when a
// value can only be read through the generic tree (never for a TreeNode).
template <typename N>
bool extract(N tx, std::string_view line, WAFEvent& ev) {
  thread_local std::string text, folded;
  const auto asMap = [](N n) { return n.kind() == Kind::Object ? n : N{}; };
  const auto [id, timeStamp, clientIP, requestNode, responseNode, messages, interrupted] =
      tx.members(std::array<std::string_view, 7>{"unique_id", "time_stamp", "client_ip", "request", "response",
                                                 "messages", "is_interrupted"});
  const auto [hostname, method, uri, headers] = asMap(requestNode).members(
      std::array<std::string_view, 4>{"hostname", "method", "uri", "headers"});
  if (!strInto(id, ev.ID) || !strInto(timeStamp, ev.Timestamp) || !strInto(clientIP, ev.ClientIP) ||
      !strInto(hostname, ev.Host) || !strInto(method, ev.Method) || !strInto(uri, ev.URI) ||
      !strInto(asMap(headers).member("User-Agent"), ev.UserAgent)) {
    return false;
  }
  ev.Interrupted = boolValOf(interrupted.scalar());
  ev.HTTPCode = intNumOf(asMap(responseNode).member("http_code").scalar());
  ev.Geo = GeoInfo{};
  setText(ev.Raw, line);
  if (ev.ID.empty()) ev.ID = sha256Hex(line).substr(0, 16);
  ev.Action.assign((ev.Interrupted || ev.HTTPCode == 403) ? "blocked" : "detected");
  ev.AnomalyScore = 0;
  ev.MessagesOmitted = 0;
  ev.TextBytesOmitted = 0;
  ev.RawBytesOmitted = 0;

  DistinctList rules(ev.RuleIDs), severities(ev.Severities), categories(ev.Categories);
  size_t n = 0;
  const bool ok = messages.eachItem([&](N m) {
    if (m.kind() != Kind::Object) return true;
    const auto [detailsNode, message] = m.members(std::array<std::string_view, 2>{"details", "message"});
    const auto [ruleID, severity, file, lineNumber, data, tags, match] = asMap(detailsNode).members(
        std::array<std::string_view, 7>{"ruleId", "severity", "file", "lineNumber", "data", "tags", "match"});
    RuleMessage& rm = messageAt(ev.Messages, n);
    if (!strInto(ruleID, rm.RuleID) || !strInto(message, rm.Message) || !strInto(severity, text)) {
      return false;
    }
    rm.Severity = normalizeSeverity(text);
    if (!strInto(file, rm.File) || !strInto(lineNumber, rm.Line) || !strInto(data, rm.Data) ||
        !sliceInto(tags, rm.Tags) || !strInto(match, text)) {
      return false;
    }
    setText(rm.Target, ruleTargetOf(text, rm.Data));
    ++n;
    rules.add(rm.RuleID);
    severities.add(rm.Severity);
    if (rm.RuleID.size() >= 3) categories.add(ruleCategory(rm.RuleID));
    for (const std::string& tag : rm.Tags) categories.add(categoryOfFolded(labels::foldTag(tag, folded)));
    int64_t score = scoreOf(rm.Message);
    if (score == 0) score = scoreOf(text);
    if (score > ev.AnomalyScore) ev.AnomalyScore = score;
    return true;
  });
  keepMessages(ev.Messages, n);
  rules.finish();
  severities.finish();
  categories.finish();
  return ok;
}

// Lines up to this size try simdjson's DOM first; longer ones go straight
// to the generic tree, so no per-thread buffer grows past it.
constexpr size_t kFastLineLimit = size_t{1} << 20;

// True when the line holds a \u escape of a UTF-16 surrogate, which only the
// generic tree decodes by the audit reader's rules (lone ones become U+FFFD).
bool hasSurrogateEscape(std::string_view line) {
  size_t i = 0;
  while (i + 3 < line.size()) {
    const void* hit = std::memchr(line.data() + i, '\\', line.size() - i - 3);
    if (hit == nullptr) return false;
    i = static_cast<size_t>(static_cast<const char*>(hit) - line.data());
    const char u = line[i + 1], d = line[i + 2], x = line[i + 3];
    if (u == 'u' && (d == 'd' || d == 'D') &&
        ((x >= '8' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'))) {
      return true;
    }
    i += 2;  // past the backslash and the escaped character, which never starts another escape
  }
  return false;
}

// The common line through simdjson's DOM; false when the line needs the
// generic tree (any decoding error, whose text only the tree gives, a top
// level that is not an object, a missing transaction, or a value above).
// A padded line is parsed where it lies, any other from a padded copy.
bool decodeFast(std::string_view line, bool padded, WAFEvent& ev) {
  static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "a padded line must satisfy the parser");
  if (line.size() > kFastLineLimit || hasSurrogateEscape(line)) return false;
  struct Decoder {
    simdjson::dom::parser parser;
    std::string buf;
  };
  thread_local Decoder d;
  const char* json = paddedBytes(line, padded, d.buf);
  simdjson::dom::element root;
  if (d.parser.parse(json, line.size(), false).get(root)) return false;
  const DOMNode tx = DOMNode{root, true}.member("transaction");
  if (tx.kind() != Kind::Object) return false;
  return extract(tx, line, ev);
}

// Any line through the generic tree.
Error decodeTree(std::string_view line, WAFEvent& ev) {
  auto [root, err] = parseJSON(line);
  if (!err.ok()) return err;
  if (root.kind != JSONValue::Kind::Object && root.kind != JSONValue::Kind::Null) {
    return Error::make("json: cannot unmarshal " + std::string(jsonKindName(root.kind)) +
                       " into value of type object");
  }
  const TreeNode tx = TreeNode{&root}.member("transaction");
  if (tx.kind() != Kind::Object) return Error::make("missing transaction object");
  extract(tx, line, ev);
  return {};
}

}  // namespace

Error ParseWAFAuditLineInto(std::string_view line, WAFEvent& ev) {
  if (decodeFast(line, false, ev)) return {};
  return decodeTree(line, ev);
}

Error ParseWAFAuditLineInto(PaddedLine line, WAFEvent& ev) {
  if (decodeFast(line.text, true, ev)) return {};
  return decodeTree(line.text, ev);
}

Result<WAFEvent> parseWAFAuditLineReference(std::string_view line) {
  Result<WAFEvent> r;
  r.error = decodeTree(line, r.value);
  if (!r.error.ok()) r.value = WAFEvent{};
  return r;
}

Result<WAFEvent> ParseWAFAuditLine(std::string_view line) {
  Result<WAFEvent> r;
  r.error = ParseWAFAuditLineInto(line, r.value);
  if (!r.error.ok()) r.value = WAFEvent{};
  return r;
}

}  // namespace qv
