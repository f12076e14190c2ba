/*
 * Turns JSON text into a JSONValue tree by recursive descent, checks text with the same grammar
 * without building anything, and writes a tree back as text. A Parser serves one call of run():
 * its cursor moves through the text while value() hands each value to the method for its first
 * byte, and object() and array() call value() again for what they hold. An error is stored once
 * and passed up as false through the callers, so nothing more is read after it. Rendering shares
 * no state with parsing and works from the finished tree alone.
 */
#include "ingest/json_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/strings.h"

namespace qv {

// Searches from the back so that the last of repeated keys wins: in {"a":1,"a":2} the key a gives
// 2. The result points into `members` and is valid only as long as that storage is.
const JSONValue* JSONValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string_view jsonKindName(JSONValue::Kind k) {
  switch (k) {
    case JSONValue::Kind::Null: return "null";
    case JSONValue::Kind::Bool: return "bool";
    case JSONValue::Kind::Number: return "number";
    case JSONValue::Kind::String: return "string";
    case JSONValue::Kind::Array: return "array";
    case JSONValue::Kind::Object: return "object";
  }
  return "value";
}

namespace {

// The offending byte as decoder messages show it: 'x', '\n', '"', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is taken as the code point of the same number, so a stray 0xE9 enters the message as
  // a whole character and not as broken UTF-8.
  appendRune(utf8, static_cast<char32_t>(c));
  std::string q = quote(utf8);
  std::string out(1, '\'');
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each reading method returns true with p_ just past what it read, or false with err_ set. A null
// `out` means check only: the same bytes are accepted, but no node is filled and no number is
// converted.
class Parser {
 public:
  explicit Parser(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  Error run(JSONValue* out, bool checkDoubleRange) {
    skipSpace();
    if (p_ == end_) return eof();
    if (!value(out, "looking for beginning of value")) return err_;
    skipSpace();
    if (p_ != end_) return invalid("after top-level value");
    // A number too large for a double is reported only once the whole text has proved well formed,
    // so [1e999,] gives the syntax error at ']' instead.
    return checkDoubleRange ? rangeErr_ : Error{};
  }

 private:
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Error err_;
  Error rangeErr_;

  Error eof() { return Error::make("unexpected end of JSON input"); }
  // Reads *p_, so callers must first rule out the end of the text.
  Error invalid(std::string_view context) {
    return Error::make("invalid character " + quoteChar(static_cast<unsigned char>(*p_)) + " " +
                       std::string(context));
  }
  bool fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool failAt(std::string_view context) { return fail(p_ == end_ ? eof() : invalid(context)); }

  void skipSpace() {
    while (p_ != end_ && isJSONSpace(*p_)) ++p_;
  }

  bool value(JSONValue* out, std::string_view context) {
    if (p_ == end_) return fail(eof());
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"':
        if (out) out->kind = JSONValue::Kind::String;
        return string(out ? &out->text : nullptr);
      case 't':
        if (out) {
          out->kind = JSONValue::Kind::Bool;
          out->boolean = true;
        }
        return literal("true");
      case 'f':
        if (out) out->kind = JSONValue::Kind::Bool;
        // Only the kind is written here; `boolean` keeps the value a fresh node starts with.
        return literal("false");
      case 'n':
        if (out) out->kind = JSONValue::Kind::Null;
        return literal("null");
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return failAt(context);
    }
  }

  // The caller has already matched the first letter. What follows the word is left to the caller:
  // "truex" passes here and then fails in run() at 'x'.
  bool literal(std::string_view word) {
    ++p_;
    for (size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return fail(eof());
      if (*p_ != word[i]) {
        return fail(invalid("in literal " + std::string(word) + " (expecting " +
                            quoteChar(static_cast<unsigned char>(word[i])) + ")"));
      }
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number(JSONValue* out) {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return fail(eof());
      if (!(*p_ >= '0' && *p_ <= '9')) return fail(invalid("in numeric literal"));
    }
    // A leading zero ends the integer part, so in "01" the number is 0 and the caller rejects the
    // '1'.
    if (*p_ == '0') {
      ++p_;
    } else {
      // The result can be ignored, since a digit is known to stand at p_.
      digits();
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return fail(eof());
      if (!digits()) return fail(invalid("after decimal point in numeric literal"));
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail(eof());
      if (!digits()) return fail(invalid("in exponent of numeric literal"));
    }
    if (out) {
      out->kind = JSONValue::Kind::Number;
      out->text.assign(start, p_);
      // strtod needs a terminated string, which the input view does not promise, so it reads the
      // copy in `text`.
      double d = std::strtod(out->text.c_str(), nullptr);
      // Only the first such number is kept for the message; the node still gets the infinity.
      if (std::isinf(d) && rangeErr_.ok()) {
        rangeErr_ = Error::make("json: cannot unmarshal number " + out->text + " into value of type float64");
      }
      out->number = d;
    }
    return true;
  }

  // Reads a string literal at p_ (the opening quote) into *out (when given).
  bool string(std::string* out) {
    ++p_;
    if (out) out->clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (out) out->append(run, p_);
      if (p_ == end_) return fail(eof());
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail(invalid("in string literal"));
      // Invalid UTF-8 is no error: what decodeRune rejects is replaced by U+FFFD and reading goes
      // on after it.
      if (c >= 0x80) {
        DecodedRune r = decodeRune(std::string_view(p_, end_ - p_), 0);
        if (out) {
          if (r.valid) {
            out->append(p_, r.size);
          } else {
            appendRune(*out, U'\uFFFD');
          }
        }
        p_ += r.size;
        continue;
      }
      // Escape sequence.
      ++p_;
      if (p_ == end_) return fail(eof());
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': {
          int32_t r = hex4();
          if (r < 0) return false;
          if (r >= 0xD800 && r < 0xE000) {
            // A surrogate pair only when a low surrogate escape follows at once.
            int32_t low = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              low = hex4();
              if (low < 0) return false;
              if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;  // the second escape is read on its own
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          if (out) appendRune(*out, static_cast<char32_t>(r));
          continue;
        }
        default:
          // Steps back onto the escape letter so that the message names it.
          --p_;
          return fail(invalid("in string escape code"));
      }
      if (out) out->push_back(simple);
    }
  }

  // Four hexadecimal digits after "\u"; -1 with the error set on a misfit.
  int32_t hex4() {
    int32_t r = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) {
        fail(eof());
        return -1;
      }
      int h = hexValue(*p_);
      if (h < 0) {
        fail(invalid("in \\u hexadecimal character escape"));
        return -1;
      }
      r = r * 16 + h;
    }
    return r;
  }

  // Arrays and objects share this count, which bounds the recursion. Each successful close takes
  // its level off again; error paths need not, as parsing ends there.
  bool enter() {
    if (++depth_ > kJSONMaxDepth) return fail(Error::make("exceeded max depth"));
    return true;
  }

  bool object(JSONValue* out) {
    if (!enter()) return false;
    if (out) out->kind = JSONValue::Kind::Object;
    ++p_;
    skipSpace();
    // The empty object is accepted only here, before the loop, so a '}' after a comma, as in
    // {"a":1,}, is an error.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return failAt("looking for beginning of object key string");
      JSONMember* m = nullptr;
      // The pointer stays good while the value is read, because nested values append to their own
      // containers. Repeated keys are all kept, in input order.
      if (out) m = &out->members.emplace_back();
      if (!string(m ? &m->key : nullptr)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return failAt("after object key");
      ++p_;
      skipSpace();
      if (!value(m ? &m->value : nullptr, "looking for beginning of value")) return false;
      skipSpace();
      if (p_ == end_) return fail(eof());
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      return fail(invalid("after object key:value pair"));
    }
  }

  bool array(JSONValue* out) {
    if (!enter()) return false;
    if (out) out->kind = JSONValue::Kind::Array;
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      JSONValue* item = nullptr;
      if (out) item = &out->items.emplace_back();
      // After a comma this call demands a value, so [1,] fails at ']'.
      if (!value(item, "looking for beginning of value")) return false;
      skipSpace();
      if (p_ == end_) return fail(eof());
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return fail(invalid("after array element"));
    }
  }
};

void render(std::string& out, const JSONValue& v) {
  switch (v.kind) {
    case JSONValue::Kind::Null: out += "null"; break;
    case JSONValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    // Written from the double and not from `text`, so the original spelling is lost, as are digits
    // a double cannot hold: 9007199254740993 is held as 9007199254740992.
    case JSONValue::Kind::Number: out += formatFloatJSON(v.number); break;
    case JSONValue::Kind::String: json::appendString(out, v.text); break;
    case JSONValue::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        render(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JSONValue::Kind::Object: {
      // Keys in byte order; of repeated keys the last one counts.
      std::vector<const JSONMember*> order;
      order.reserve(v.members.size());
      for (const auto& m : v.members) order.push_back(&m);
      // The sort must be stable: equal keys then stay in input order and the last of each run is
      // the one find() would return. {"b":1,"a":2,"b":3} keeps a with 2 and b with 3.
      std::stable_sort(order.begin(), order.end(),
                       [](const JSONMember* a, const JSONMember* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        // The index cannot decide on the comma, because entries before the first written one may
        // have been skipped.
        if (!first) out.push_back(',');
        first = false;
        json::appendString(out, order[i]->key);
        out.push_back(':');
        render(out, order[i]->value);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Result<JSONValue> parseJSON(std::string_view text, bool checkDoubleRange) {
  Result<JSONValue> r;
  Parser p(text);
  r.error = p.run(&r.value, checkDoubleRange);
  // Drops the partly built tree, so a failed parse hands back an empty value with its error.
  if (!r.error.ok()) r.value = JSONValue{};
  return r;
}

// Checks syntax and nesting depth only; 1e999 passes.
Error checkJSON(std::string_view text) {
  Parser p(text);
  return p.run(nullptr, false);
}

std::string renderJSON(const JSONValue& v) {
  std::string out;
  render(out, v);
  return out;
}

}  // namespace qv
