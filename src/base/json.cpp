/*
 * Builds JSON by appending to one string as the calls arrive, with no tree in between. A stack of
 * open objects and arrays tells each call whether a comma and, in indented mode, a new line are
 * due. The caller keeps the nesting right, with key() before each value in an object, and takes
 * the text with finish().
 */
#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace qv::json {

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes out in one piece.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      // Beyond what JSON requires, <, > and & end the run and are escaped below, so the text can
      // be embedded in HTML.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Bytes that do not decode become U+FFFD. U+2028 and U+2029 are escaped because older
    // JavaScript takes them as line ends inside strings.
    auto d = decodeRune(s, i);
    if (!d.valid) {
      out += "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void Writer::newlineIndent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // key() has already written the comma and indentation for this value.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) newlineIndent();
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  if (indent_) newlineIndent();
  appendString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
}

void Writer::close(char bracket) {
  // The level is popped before indenting, so the bracket lines up with the line that opened it; an
  // empty one stays {} or [].
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_) newlineIndent();
  out_.push_back(bracket);
}

void Writer::endObject() { close('}'); }

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
}

void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity. The 0 keeps the text well formed while writing goes on, but
    // finish() then returns an empty string.
    failed_ = true;
    out_.push_back('0');
    return;
  }
  out_ += formatFloatJSON(v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::time(const Time& t) {
  beforeValue();
  appendString(out_, formatRFC3339Nano(t));
}

std::string Writer::finish() {
  if (failed_) return {};
  if (indent_) out_.push_back('\n');
  // Moves the buffer out, so the writer is spent after this call.
  return std::move(out_);
}

}  // namespace qv::json
