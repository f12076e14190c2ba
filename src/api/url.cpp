/*
 * Decodes, escapes and normalizes request paths, and reads query strings into maps. Paths and
 * query parts share one percent decoder, which differs only in how it treats "+". Cleaning works
 * on text alone, without decoding escapes, so a caller that wants "%2e" treated as a dot must
 * decode first.
 */
#include "api/url.h"

#include <limits>
#include <string>

#include "base/strings.h"

namespace qv::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and "+" as a blank when `plusIsSpace`.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%4" is refused, while "%41" passes and gives
      // "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '/': case ';': case ':': case '@': case '&': case '=': case '+': case '$': case ',':
    case '!': case '\'': case '(': case ')': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too. A
  // blank, 0x20, becomes "%20".
  for (unsigned char c : s) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Copies one segment at a time and lets ".." remove the last one copied: "/a/b/../c//d/." gives
// "/a/c/d".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Starts after the root slash, or at 0 for a relative path, and moves past each ".." that had to
  // be kept. So "../../x" stays as it is, and "/.." gives "/".
  size_t dotdot = 0;  // position in `out` below which ".." cannot go
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Drops the slash together with the segment, so "a/b" becomes "a"; at the root the slash
        // itself stays.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // Separators are written only before a further segment, which folds repeated slashes and
      // drops a trailing one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string canonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanPath(rooted);
  // cleanPath dropped the trailing slash, so it is put back: "a//b/" gives "/a/b/". The root
  // already ends in one.
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::map<std::string, std::string> parseQuery(std::string_view rawQuery) {
  std::map<std::string, std::string> out;
  while (!rawQuery.empty()) {
    std::string_view pair;
    size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      pair = rawQuery;
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair, rawValue;
    // Splits at the first "=", so "a=b=c" gives the value "b=c", and a key without "=" gets an
    // empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = unescape(rawKey, true);
    if (!key) continue;
    auto value = unescape(rawValue, true);
    if (!value) continue;
    out.emplace(std::move(*key), std::move(*value));  // first value wins
  }
  return out;
}

// Parses the whole query on each call; for several keys, call parseQuery once.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  auto q = parseQuery(rawQuery);
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string() : it->second;
}

}  // namespace qv::http

namespace qv::http {

int64_t parseLimit(std::string_view s) {
  if (auto v = parseInt64(s)) return *v;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign is malformed, not out of range.
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // Only digits, yet unparsable: out of range.
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace qv::http
