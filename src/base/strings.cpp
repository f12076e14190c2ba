/*
 * Works on text as raw bytes: UTF-8 decoding and encoding, trimming, ASCII case changes,
 * splitting, quoting, and conversion between numbers and text. decodeRune is the base of the UTF-8
 * side. Trimming, validation, repair and quoting step through their input by the size it returns,
 * which is never zero, so those loops end even on malformed text. Number parsing accepts a text
 * only when it is consumed to its last character, and both float formatters share one routine that
 * moves the decimal point within the shortest digits. No state is kept between calls.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qv {

// Zero-width characters from U+200B on lie just outside the range tested last, so they do not
// count as space.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The caller must pass i < s.size(), as the first byte is read unchecked. For example E2 82 AC
// yields payloads 2, 2 and 2C, which combine to U+20AC.
DecodedRune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // Payload of the k-th following byte, or -1 when the text ends first or the byte is not of the
  // form 10xxxxxx. Truncated and broken sequences thus fail the same way.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Size 1 makes callers skip only the offending byte and try again at the next one, so a valid
  // character right after a broken sequence is not lost.
  const DecodedRune bad{0xFFFD, 1, false};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return bad;
    if (b0 == 0xE0 && c1 < 0x20) return bad;   // overlong
    if (b0 == 0xED && c1 >= 0x20) return bad;  // surrogate
    int c2 = cont(2);
    if (c2 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return bad;
    if (b0 == 0xF0 && c1 < 0x10) return bad;   // overlong
    if (b0 == 0xF4 && c1 >= 0x10) return bad;  // above U+10FFFF
    int c2 = cont(2);
    if (c2 < 0) return bad;
    int c3 = cont(3);
    if (c3 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4, true};
  }
  // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start overlong
  // forms, and by F5 and above, which would exceed U+10FFFF.
  return bad;
}

// The limits are what each length can carry: 7 bits in one byte, 11 in two, 16 in three. Taking
// the shortest form that fits is what decodeRune demands when it rejects overlong ones.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// The white-space runes below 0x80: \t \n \v \f \r and the blank.
inline bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trimSpaceSlow(std::string_view s) {
  // Bytes below 0x80 are whole runes and are checked directly; runes are
  // decoded only where a byte of 0x80 or above is met.
  size_t start = 0;
  while (start < s.size()) {
    const auto c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      ++start;
      continue;
    }
    auto d = decodeRune(s, start);
    if (!d.valid || !isSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  // Stopping at start keeps the two scans from crossing: a text of nothing but space ends with end
  // == start and gives an empty view.
  while (end > start) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!isASCIISpace(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto d = decodeRune(s, k);
    // The decoded rune must end exactly at end. With 'x' C2 A0 80, stepping back lands on C2,
    // whose two-byte rune stops one byte short, so the stray 80 counts as text and trimming stops.
    if (!d.valid || k + d.size != end || !isSpaceRune(d.rune)) break;
    end = k;
  }
  // The result points into the caller's bytes, so it is valid only as long as they are.
  return s.substr(start, end - start);
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  // Source and destination are the same buffer, which lowerASCIICopy allows.
  lowerASCIICopy(out.data(), out.data(), out.size());
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Bytes outside A-Z and a-z must match exactly, so accented letters differing in case compare
// unequal.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives one part more than there are separators: "a,,b" gives "a", "", "b", and an empty text
// gives one empty part. The parts are views into s and must not outlive its bytes.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    // May equal s.size() after a trailing separator; find then reports npos and substr yields the
    // final empty part.
    start = pos + 1;
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  // A starting size only: each invalid byte grows to the three bytes of U+FFFD. A truncated E2 82
  // becomes two replacement characters, one per byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    if (d.valid)
      out.append(s.substr(i, d.size));
    else
      appendRune(out, 0xFFFD);
    i += d.size;
  }
  return out;
}

namespace {

// Characters that %q writes as escapes although they are valid: controls,
// separators other than the ASCII blank, format characters, private use and
// non-characters.
bool isPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask ignores the plane, so the last two code points of each plane match, such as U+1FFFE
  // and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = decodeRune(s, i);
    // Testing valid rather than comparing with U+FFFD keeps a genuine U+FFFD in the text as it is,
    // while a broken byte is shown by its value.
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(s.substr(i, d.size));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off here because from_chars accepts no plus. A second sign is refused, since
  // the unsigned parse below takes digits only.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive. For "-9223372036854775808" mag is
    // INT64_MAX + 1, and the unsigned subtraction wraps to the bit pattern of INT64_MIN without
    // signed overflow.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters such as "12x"; ec covers values above 64 bits and
  // texts that do not start with a digit.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would accept a NaN with a payload, "nan(...)"; the parenthesis test rules that form
  // out.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Values out of range, such as "1e400", give nullopt rather than infinity. "0x10" fails as well,
  // because parsing stops at the x.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

namespace {

// Without a precision argument to_chars writes the fewest digits that read back as the same value.
std::string toCharsString(double v, std::chars_format fmtKind) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmtKind);
  if (ec != std::errc()) return std::string();  // unreachable: scientific forms fit
  return std::string(buf, p);
}

// The shortest digits that read back as `v`, written without an exponent:
// the digits of the shortest scientific form, with the point moved and zeros
// added as needed (1e21 is "1000000000000000000000", 942e100 is "942" and 100
// zeros). Plain fixed notation would instead spell out every digit of the
// binary value, which differs from the shortest digits beyond 2^53.
std::string plainShortest(double v) {
  const std::string sci = toCharsString(v, std::chars_format::scientific);
  std::string_view s = sci;  // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  // Guards the reads of the exponent's sign and digits below; a text without an exponent is
  // returned as it is.
  if (e == std::string_view::npos || e + 2 >= s.size()) return sci;
  std::string digits(1, s[0]);
  // A single-digit mantissa has its 'e' at index 1 and no fraction to copy.
  if (e > 2) digits.append(s.substr(2, e - 2));
  int exp = 0;
  // Starts past the sign because from_chars refuses a plus; the next line applies a minus.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  if (s[e + 1] == '-') exp = -exp;
  // The point goes after exp + 1 digits.
  const long point = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  // For 0.00125 the form is 1.25e-03: digits "125", point -2, so two zeros follow "0.". For 1234.5
  // the digits are "12345" and point is 4, which takes the last branch. Zero has point 1 and one
  // digit, giving "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string formatFloatJSON(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  double a = std::fabs(v);
  // Zero is exempted because it is below 1e-6 and would otherwise come out as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = toCharsString(v, std::chars_format::scientific);
    // "1e-07" is written as "1e-7".
    size_t n = s.size();
    // Only exponents -07 to -09 match here; "1e-10" and "1e-100" have no padding zero at that
    // place.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return plainShortest(v);
}

// The length follows the magnitude: the largest doubles take 309 digits, and the smallest have
// over 300 zeros after the point.
std::string formatFloatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return plainShortest(v);
}

}  // namespace qv
