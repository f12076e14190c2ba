#include "ingest/access_event.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "base/text_cut.h"
#include "ingest/json_tree.h"

namespace qv {

namespace {

enum class FieldKind : uint8_t { Text, Int, Double };

struct FieldDesc {
  std::string_view name;
  FieldKind kind;
  Text AccessEvent::*text;
  int64_t AccessEvent::*integer;
  double AccessEvent::*real;
};

constexpr FieldDesc kFields[] = {
    {"schema", FieldKind::Text, &AccessEvent::Schema, nullptr, nullptr},
    {"ts", FieldKind::Text, &AccessEvent::TS, nullptr, nullptr},
    {"msec", FieldKind::Text, &AccessEvent::Msec, nullptr, nullptr},
    {"request_id", FieldKind::Text, &AccessEvent::RequestID, nullptr, nullptr},
    {"server_name", FieldKind::Text, &AccessEvent::ServerName, nullptr, nullptr},
    {"host", FieldKind::Text, &AccessEvent::Host, nullptr, nullptr},
    {"remote_addr", FieldKind::Text, &AccessEvent::RemoteAddr, nullptr, nullptr},
    {"realip", FieldKind::Text, &AccessEvent::RealIP, nullptr, nullptr},
    {"method", FieldKind::Text, &AccessEvent::Method, nullptr, nullptr},
    {"scheme", FieldKind::Text, &AccessEvent::Scheme, nullptr, nullptr},
    {"protocol", FieldKind::Text, &AccessEvent::Protocol, nullptr, nullptr},
    {"uri", FieldKind::Text, &AccessEvent::URI, nullptr, nullptr},
    {"request_uri", FieldKind::Text, &AccessEvent::RequestURI, nullptr, nullptr},
    {"args", FieldKind::Text, &AccessEvent::Args, nullptr, nullptr},
    {"status", FieldKind::Int, nullptr, &AccessEvent::Status, nullptr},
    {"request_length", FieldKind::Int, nullptr, &AccessEvent::RequestLength, nullptr},
    {"bytes_sent", FieldKind::Int, nullptr, &AccessEvent::BytesSent, nullptr},
    {"body_bytes_sent", FieldKind::Int, nullptr, &AccessEvent::BodyBytesSent, nullptr},
    {"request_time", FieldKind::Double, nullptr, nullptr, &AccessEvent::RequestTime},
    {"upstream_addr", FieldKind::Text, &AccessEvent::UpstreamAddr, nullptr, nullptr},
    {"upstream_status", FieldKind::Text, &AccessEvent::UpstreamStatus, nullptr, nullptr},
    {"upstream_connect_time", FieldKind::Text, &AccessEvent::UpstreamConnectTime, nullptr, nullptr},
    {"upstream_header_time", FieldKind::Text, &AccessEvent::UpstreamHeaderTime, nullptr, nullptr},
    {"upstream_response_time", FieldKind::Text, &AccessEvent::UpstreamResponseTime, nullptr, nullptr},
    {"upstream_cache_status", FieldKind::Text, &AccessEvent::UpstreamCacheStatus, nullptr, nullptr},
    {"user_agent", FieldKind::Text, &AccessEvent::UserAgent, nullptr, nullptr},
    {"referer", FieldKind::Text, &AccessEvent::Referer, nullptr, nullptr},
    {"ssl_protocol", FieldKind::Text, &AccessEvent::SSLProtocol, nullptr, nullptr},
    {"ssl_cipher", FieldKind::Text, &AccessEvent::SSLCipher, nullptr, nullptr},
    {"ssl_session_reused", FieldKind::Text, &AccessEvent::SSLSessionReused, nullptr, nullptr},
    {"server_port", FieldKind::Text, &AccessEvent::ServerPort, nullptr, nullptr},
    {"location_name", FieldKind::Text, &AccessEvent::LocationName, nullptr, nullptr},
    {"policy_name", FieldKind::Text, &AccessEvent::PolicyName, nullptr, nullptr},
    {"upstream_name", FieldKind::Text, &AccessEvent::UpstreamName, nullptr, nullptr},
    {"site_name", FieldKind::Text, &AccessEvent::SiteName, nullptr, nullptr},
    {"route_name", FieldKind::Text, &AccessEvent::RouteName, nullptr, nullptr},
    {"request_body_sampled", FieldKind::Text, &AccessEvent::RequestBodySampled, nullptr, nullptr},
};

constexpr int kFieldCount = static_cast<int>(sizeof(kFields) / sizeof(kFields[0]));

// Copying, moving and comparing an event go through kFields: it must name
// every member (all of them are 8-byte aligned, so the sizes add up).
static_assert(sizeof(AccessEvent) == [] {
  size_t n = sizeof(TextStore);
  for (const FieldDesc& f : kFields) n += f.kind == FieldKind::Text ? sizeof(Text) : 8;
  return n;
}(), "kFields must list every member of AccessEvent");

// The members by the length of their name, for exactField: each length's
// member indices in kFields order, then -1s.
constexpr size_t kMaxNameLength = [] {
  size_t n = 0;
  for (const FieldDesc& f : kFields) n = f.name.size() > n ? f.name.size() : n;
  return n;
}();
constexpr size_t kMaxSameLength = [] {
  std::array<size_t, kMaxNameLength + 1> count{};
  size_t most = 0;
  for (const FieldDesc& f : kFields) {
    const size_t c = ++count[f.name.size()];
    most = c > most ? c : most;
  }
  return most;
}();
constexpr auto kFieldsByLength = [] {
  std::array<std::array<int8_t, kMaxSameLength>, kMaxNameLength + 1> out{};
  for (auto& row : out) row.fill(-1);
  for (int i = 0; i < kFieldCount; ++i) {
    auto& row = out[kFields[i].name.size()];
    size_t k = 0;
    while (row[k] >= 0) ++k;
    row[k] = static_cast<int8_t>(i);
  }
  return out;
}();

// Index of the member with exactly this key, -1 when none.
constexpr int exactField(std::string_view k) {
  if (k.size() > kMaxNameLength) return -1;
  for (int8_t i : kFieldsByLength[k.size()]) {
    if (i < 0) break;
    const std::string_view name = kFields[i].name;
    if (name[0] == k[0] && name == k) return i;
  }
  return -1;
}

static_assert([] {
  for (int i = 0; i < kFieldCount; ++i) {
    if (exactField(kFields[i].name) != i) return false;
  }
  return exactField("") < 0 && exactField("Status") < 0 && exactField("statu") < 0;
}(), "exactField finds every member under its own name");

// A member name with its closing quote as three little words and the masks of
// their meaningful bytes, so that a raw key is compared with three loads.
struct KeyPattern {
  uint64_t word[3] = {0, 0, 0};
  uint64_t mask[3] = {0, 0, 0};
};

constexpr KeyPattern keyPattern(std::string_view name) {
  KeyPattern p;
  for (size_t i = 0; i <= name.size() && i < 24; ++i) {
    const uint64_t byte = i < name.size() ? static_cast<unsigned char>(name[i]) : uint64_t{'"'};
    const unsigned shift = std::endian::native == std::endian::little ? 8 * (i % 8) : 8 * (7 - i % 8);
    p.word[i / 8] |= byte << shift;
    p.mask[i / 8] |= uint64_t{0xFF} << shift;
  }
  return p;
}

constexpr auto kKeyPatterns = [] {
  std::array<KeyPattern, kFieldCount> out{};
  for (int i = 0; i < kFieldCount; ++i) out[static_cast<size_t>(i)] = keyPattern(kFields[i].name);
  return out;
}();

static_assert([] {
  for (const FieldDesc& f : kFields) {
    if (f.name.size() + 1 > 24) return false;
  }
  return true;
}(), "member names must fit a key pattern");

inline uint64_t loadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// True when the raw key text at `p` (after its opening quote) is exactly the
// name of member `i` followed by the closing quote. Reads 24 bytes from `p`,
// which the event's store always holds after the line.
inline bool rawKeyIs(const char* p, int i) {
  const KeyPattern& k = kKeyPatterns[static_cast<size_t>(i)];
  return (((loadWord(p) ^ k.word[0]) & k.mask[0]) | ((loadWord(p + 8) ^ k.word[1]) & k.mask[1]) |
          ((loadWord(p + 16) ^ k.word[2]) & k.mask[2])) == 0;
}

// Unicode simple case folding of a key, as far as it can reach the ASCII member
// names: ASCII letters, U+017F (long s) and U+212A (Kelvin sign). Other runes
// are kept and so never match.
std::string foldKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size();) {
    DecodedRune r = decodeRune(k, i);
    i += r.size;
    if (r.rune < 0x80) {
      char c = static_cast<char>(r.rune);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (r.rune == 0x17F) {
      out.push_back('s');
    } else if (r.rune == 0x212A) {
      out.push_back('k');
    } else {
      appendRune(out, r.rune);
    }
  }
  return out;
}

// The member for a key: an exact match first, then a match ignoring letter case.
int findField(std::string_view k) {
  int i = exactField(k);
  if (i >= 0) return i;
  return exactField(foldKey(k));
}

std::string_view typeName(FieldKind k) {
  switch (k) {
    case FieldKind::Text: return "string";
    case FieldKind::Int: return "int64";
    case FieldKind::Double: return "float64";
  }
  return "";
}

Error misfit(std::string_view what, const FieldDesc& f) {
  return Error::make("json: cannot unmarshal " + std::string(what) + " into field AccessEvent." +
                     std::string(f.name) + " of type " + std::string(typeName(f.kind)));
}

// Reference decoder over the generic tree: complete syntax check first, then
// members in input order; the first misfit is the error.
Result<AccessEvent> decodeTree(std::string_view line) {
  Result<AccessEvent> r;
  auto [root, err] = parseJSON(line, false);
  if (!err.ok()) {
    r.error = err;
    return r;
  }
  if (root.kind == JSONValue::Kind::Null) return r;
  if (root.kind != JSONValue::Kind::Object) {
    r.error = Error::make("json: cannot unmarshal " + std::string(jsonKindName(root.kind)) +
                          " into value of type AccessEvent");
    return r;
  }
  AccessEvent& ev = r.value;
  for (const JSONMember& m : root.members) {
    int idx = findField(m.key);
    if (idx < 0) continue;
    const FieldDesc& f = kFields[idx];
    const JSONValue& v = m.value;
    if (v.kind == JSONValue::Kind::Null) continue;
    Error bad;
    switch (f.kind) {
      case FieldKind::Text:
        if (v.kind == JSONValue::Kind::String) {
          ev.*f.text = v.text;
        } else {
          bad = misfit(jsonKindName(v.kind), f);
        }
        break;
      case FieldKind::Int:
        if (v.kind == JSONValue::Kind::Number) {
          auto n = parseInt64(v.text);
          if (n) {
            ev.*f.integer = *n;
          } else {
            bad = misfit("number " + v.text, f);
          }
        } else {
          bad = misfit(jsonKindName(v.kind), f);
        }
        break;
      case FieldKind::Double:
        if (v.kind == JSONValue::Kind::Number) {
          double d = std::strtod(v.text.c_str(), nullptr);
          if (std::isinf(d)) {
            bad = misfit("number " + v.text, f);
          } else {
            ev.*f.real = d;
          }
        } else {
          bad = misfit(jsonKindName(v.kind), f);
        }
        break;
    }
    if (!bad.ok()) {
      r.error = bad;
      return r;
    }
  }
  return r;
}

// Per-thread reusable simdjson parser.
simdjson::ondemand::parser& fastParser() {
  thread_local simdjson::ondemand::parser p;
  return p;
}

// True when a skipped value is valid JSON, as the decoder requires of every member.
bool validSkipped(simdjson::ondemand::value& v) {
  simdjson::ondemand::json_type t;
  if (v.type().get(t)) return false;
  std::string_view raw;
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
  } else if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
  } else {
    raw = v.raw_json_token();
    if (!checkJSON(raw).ok()) return false;
    // Consume the scalar so that the iteration goes on from the token after
    // it and checks the separator that follows.
    bool ok = false;
    switch (t) {
      case simdjson::ondemand::json_type::string: {
        simdjson::ondemand::raw_json_string s;
        ok = !v.get_raw_json_string().get(s);
        break;
      }
      case simdjson::ondemand::json_type::number: {
        simdjson::ondemand::number n;
        ok = !v.get_number().get(n);
        break;
      }
      case simdjson::ondemand::json_type::boolean: {
        bool b;
        ok = !v.get_bool().get(b);
        break;
      }
      case simdjson::ondemand::json_type::null: {
        bool isNull = false;
        ok = !v.is_null().get(isNull) && isNull;
        break;
      }
      default:
        break;
    }
    return ok;
  }
  return checkJSON(raw).ok();
}

// True for the four white-space bytes of JSON.
inline bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Resets the members of `ev` whose bit is clear in `keep` to their zero value.
void resetMembers(AccessEvent& ev, uint64_t keep) {
  for (uint64_t rest = ~keep & ((uint64_t{1} << kFieldCount) - 1); rest != 0; rest &= rest - 1) {
    const FieldDesc& f = kFields[std::countr_zero(rest)];
    switch (f.kind) {
      case FieldKind::Text: (ev.*f.text).clear(); break;
      case FieldKind::Int: ev.*f.integer = 0; break;
      case FieldKind::Double: ev.*f.real = 0; break;
    }
  }
}

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING, "a padded line must satisfy the parser");

// The on-demand parser misreads a number of more than 19 digits that starts
// with "0." (0.888...8 of 20 digits reads as 0.151). `token` is the number's
// text, which the parser has already checked, and `parsed` the value it gave;
// a long token is read again as the tree decoder reads it.
double exactNumber(std::string_view token, double parsed) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.size() <= 19) return parsed;
  return std::strtod(std::string(token).c_str(), nullptr);
}

// Fast decoder for the common line, into any event: every member the line
// does not set is reset at the end, so a reused event needs no reset before.
// Returns false whenever it meets anything it does not decode exactly like
// the reference decoder (errors, escaped strings, keys it cannot resolve,
// unusual numbers); the caller then runs the reference decoder, which also
// yields the error text. The line is copied once into the event's store,
// with room after it for the parser, and decoded there: its texts borrow
// their bytes from the store. A non-empty line that is `padded` is decoded
// where it lies instead, and the texts borrow the line's own bytes.
bool decodeFast(std::string_view line, AccessEvent& ev, bool padded) {
  using namespace simdjson;
  ondemand::parser& parser = fastParser();
  // The bytes after the line (zero bytes in the store, whatever follows a
  // padded line) are read by the parser (and by rawKeyIs) but never
  // interpreted: every scan below stops at a quote or a token end inside
  // the line.
  const char* json = padded && !line.empty() ? line.data() : ev.Storage.assign(line, kLinePadding);
  line = std::string_view(json, line.size());
  // Most lines hold no escape at all; one scan of the line spares a scan of
  // every string.
  const bool anyEscape = !line.empty() && std::memchr(line.data(), '\\', line.size()) != nullptr;
  ondemand::document doc;
  if (parser.iterate(json, line.size(), line.size() + SIMDJSON_PADDING).get(doc)) return false;
  ondemand::object obj;
  if (doc.get_object().get(obj)) return false;
  int prev = -1;
  uint64_t set = 0;  // members given a value by the line
  static_assert(kFieldCount < 64);
  for (auto fieldResult : obj) {
    if (fieldResult.error()) return false;
    ondemand::field& field = fieldResult.value_unsafe();
    // nginx writes the members in a fixed order: try the member after the
    // previous one first, then look the key up by its text.
    const char* kp = field.key().raw();
    int idx = -1;
    if (prev + 1 < kFieldCount && rawKeyIs(kp, prev + 1)) {
      idx = prev + 1;
    } else {
      const char* ke = kp;
      while (*ke != '"' && *ke != '\\') ++ke;
      std::string_view key(kp, static_cast<size_t>(ke - kp));
      if (*ke == '\\') {
        if (field.unescaped_key().get(key)) return false;
      }
      idx = findField(key);
    }
    ondemand::value& v = field.value();
    if (idx < 0) {
      if (!validSkipped(v)) return false;
      continue;
    }
    prev = idx;
    const FieldDesc& f = kFields[idx];
    switch (f.kind) {
      case FieldKind::Text: {
        // The token runs from the opening quote to the next token, white
        // space included; strings without escapes are borrowed straight
        // from the stored line, the rare escaped ones go to the reference
        // decoder.
        std::string_view tok = v.raw_json_token();
        if (tok.empty()) return false;
        if (tok[0] != '"') {
          bool isNull = false;
          if (v.is_null().get(isNull) || !isNull) return false;
          continue;
        }
        while (tok.size() > 1 && jsonSpace(tok.back())) tok.remove_suffix(1);
        if (tok.size() < 2 || tok.back() != '"') return false;
        const std::string_view text = tok.substr(1, tok.size() - 2);
        if (anyEscape && std::memchr(text.data(), '\\', text.size()) != nullptr) return false;
        ondemand::raw_json_string raw;
        if (v.get_raw_json_string().get(raw)) return false;
        (ev.*f.text).borrow(text);
        set |= uint64_t{1} << idx;
        break;
      }
      case FieldKind::Int: {
        int64_t n;
        if (v.get_int64().get(n)) {
          bool isNull = false;
          if (v.is_null().get(isNull) || !isNull) return false;
          continue;
        }
        ev.*f.integer = n;
        set |= uint64_t{1} << idx;
        break;
      }
      case FieldKind::Double: {
        const std::string_view token = v.raw_json_token();
        double x;
        if (v.get_double().get(x)) {
          bool isNull = false;
          if (v.is_null().get(isNull) || !isNull) return false;
          continue;
        }
        ev.*f.real = exactNumber(token, x);
        set |= uint64_t{1} << idx;
        break;
      }
    }
  }
  // Nothing but white space may follow the object.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != OUT_OF_BOUNDS) return false;
  resetMembers(ev, set);
  return true;
}

// Decodes into `ev`, replacing every member.
Error decodeInto(std::string_view line, AccessEvent& ev, bool padded = false) {
  bool ok = false;
  try {
    ok = decodeFast(line, ev, padded);
  } catch (...) {
    ok = false;
  }
  if (ok) return Error();
  Result<AccessEvent> r = decodeTree(line);
  ev = std::move(r.value);
  return r.error;
}

// Bytes of a line's schema text an error shows: the error is kept as the
// log's last error and held with its line until recorded.
constexpr size_t kShownSchemaBytes = 128;

Error checkSchema(const AccessEvent& ev, std::string_view expectedSchema) {
  if (expectedSchema.empty() || ev.Schema == expectedSchema) return Error();
  const std::string_view shown = utf8Prefix(ev.Schema, kShownSchemaBytes);
  return Error::make("unexpected access log schema " + quote(shown) + (shown.size() < ev.Schema.size() ? "..." : "") +
                     ", expected " + quote(expectedSchema));
}

}  // namespace

AccessEvent::AccessEvent(const AccessEvent& o) { *this = o; }

AccessEvent::AccessEvent(AccessEvent&& o) noexcept { *this = std::move(o); }

AccessEvent& AccessEvent::operator=(const AccessEvent& o) {
  if (this == &o) return *this;
  Storage.assign(o.Storage.view());
  for (const FieldDesc& f : kFields) {
    switch (f.kind) {
      case FieldKind::Text: Text::rebase(this->*f.text, o.*f.text, o.Storage, Storage); break;
      case FieldKind::Int: this->*f.integer = o.*f.integer; break;
      case FieldKind::Double: this->*f.real = o.*f.real; break;
    }
  }
  return *this;
}

AccessEvent& AccessEvent::operator=(AccessEvent&& o) noexcept {
  if (this == &o) return *this;
  // The store's bytes keep their address, so borrowed texts stay valid.
  Storage = std::move(o.Storage);
  for (const FieldDesc& f : kFields) {
    switch (f.kind) {
      case FieldKind::Text: Text::transfer(this->*f.text, o.*f.text); break;
      case FieldKind::Int: this->*f.integer = o.*f.integer; break;
      case FieldKind::Double: this->*f.real = o.*f.real; break;
    }
  }
  return *this;
}

size_t AccessEvent::textBytes() const {
  size_t n = 0;
  for (const FieldDesc& f : kFields) {
    if (f.kind == FieldKind::Text) n += (this->*f.text).view().size();
  }
  return n;
}

bool operator==(const AccessEvent& a, const AccessEvent& b) {
  for (const FieldDesc& f : kFields) {
    switch (f.kind) {
      case FieldKind::Text:
        if ((a.*f.text).view() != (b.*f.text).view()) return false;
        break;
      case FieldKind::Int:
        if (a.*f.integer != b.*f.integer) return false;
        break;
      case FieldKind::Double:
        if (a.*f.real != b.*f.real) return false;
        break;
    }
  }
  return true;
}

Result<AccessEvent> decodeAccessEvent(std::string_view line) {
  // One named result returned on every path, so it is built in place.
  Result<AccessEvent> r;
  r.error = decodeInto(line, r.value);
  return r;
}

Result<AccessEvent> decodeAccessEventReference(std::string_view line) { return decodeTree(line); }

namespace {

// Decodes into `ev` (in place when `padded`), then checks the schema.
Error parseInto(std::string_view line, std::string_view expectedSchema, AccessEvent& ev, bool padded) {
  if (Error err = decodeInto(line, ev, padded); !err.ok()) return err;
  return checkSchema(ev, expectedSchema);
}

}  // namespace

Result<AccessEvent> ParseAccessLine(std::string_view line, std::string_view expectedSchema) {
  Result<AccessEvent> r;
  r.error = parseInto(line, expectedSchema, r.value, false);
  return r;
}

Error ParseAccessLineInto(std::string_view line, std::string_view expectedSchema, AccessEvent& ev) {
  return parseInto(line, expectedSchema, ev, false);
}

Error ParseAccessLineInto(PaddedLine line, std::string_view expectedSchema, AccessEvent& ev) {
  return parseInto(line.text, expectedSchema, ev, true);
}

std::pair<double, bool> parseNginxTime(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.empty() || v == "-") return {0, false};
  size_t i = 0;
  while (i < v.size()) {
    auto isSep = [](char c) { return c == ',' || c == ';' || c == ' '; };
    while (i < v.size() && isSep(v[i])) ++i;
    size_t start = i;
    while (i < v.size() && !isSep(v[i])) ++i;
    std::string_view field = v.substr(start, i - start);
    if (field.empty() || field == "-") continue;
    if (auto d = parseFloat(field)) return {*d, true};
  }
  return {0, false};
}

bool upstreamStatusIsFailure(std::string_view status) {
  size_t i = 0;
  while (i < status.size()) {
    while (i < status.size() && (status[i] == ',' || status[i] == ';' || status[i] == ' ')) ++i;
    size_t start = i;
    while (i < status.size() && status[i] != ',' && status[i] != ';' && status[i] != ' ') ++i;
    std::string_view field = status.substr(start, i - start);
    if (field.empty()) continue;
    if (field[0] == '5' || field == "0") return true;
  }
  return status == "none" || status == "-";
}

}  // namespace qv
