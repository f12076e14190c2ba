// Text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// True for the white space that the agent trims: ASCII blanks and Unicode spaces.
bool isSpaceRune(char32_t r);

// trimSpace for texts that may need trimming (the general path).
std::string_view trimSpaceSlow(std::string_view s);

// Removes leading and trailing white space (ASCII and Unicode spaces, UTF-8 aware).
// Texts whose end bytes are both printable ASCII come back unchanged without a call.
inline std::string_view trimSpace(std::string_view s) {
  auto printable = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && printable(s.front()) && printable(s.back())) return s;
  return trimSpaceSlow(s);
}

// Replaces the contents of `out` with `text`, keeping its storage (cheaper
// than assign for the short texts of log records).
inline void setText(std::string& out, std::string_view text) {
  out.clear();
  out.append(text.data(), text.size());
}

// Copies `n` bytes from `src` to `dst` (the same place, or places that do not
// overlap), turning ASCII capitals into small letters and leaving every other
// byte alone; eight bytes at a time.
inline void lowerASCIICopy(char* dst, const char* src, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  auto lowerWord = [](uint64_t w) {
    // Bit 7 of each byte: set where the byte's low seven bits are at least
    // 'A', and where they are above 'Z' (no carry crosses a byte); a byte
    // with bit 7 of its own set is no capital.
    const uint64_t low7 = w & (0x7F * kOnes);
    const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t capital = atLeastA & ~aboveZ & ~w & (0x80 * kOnes);
    return w | (capital >> 2);  // bit 5 is the letter-case bit
  };
  if (n < 8) {
    if (n >= 4) {
      // Two overlapping four-byte words, widened to eight bytes each.
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + n - 4, 4);
      a = static_cast<uint32_t>(lowerWord(a));
      b = static_cast<uint32_t>(lowerWord(b));
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + n - 4, &b, 4);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const char c = src[i];
      dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return;
  }
  uint64_t w;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&w, src + i, 8);
    w = lowerWord(w);
    std::memcpy(dst + i, &w, 8);
  }
  if (i < n) {
    // The last eight bytes again: lower-casing twice changes nothing.
    std::memcpy(&w, src + n - 8, 8);
    w = lowerWord(w);
    std::memcpy(dst + n - 8, &w, 8);
  }
}

// ASCII-only letter-case conversions.
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Inline, so that a constant prefix or suffix is compared without a call.
inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && (prefix.empty() || std::memcmp(s.data(), prefix.data(), prefix.size()) == 0);
}
inline bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         (suffix.empty() || std::memcmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0);
}

// Splits at every occurrence of `sep` (empty parts kept).
std::vector<std::string_view> split(std::string_view s, char sep);

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// (U+FFFD, 1) for an invalid byte.
struct DecodedRune {
  char32_t rune;
  int size;
  bool valid;
};
DecodedRune decodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of `r`.
void appendRune(std::string& out, char32_t r);

// True when `s` is valid UTF-8.
bool validUTF8(std::string_view s);

// Replaces every invalid UTF-8 byte by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Double-quoted text with backslash escapes, as the %q verb writes it:
// printable characters kept, \a \b \f \n \r \t \v \\ \" escaped, invalid bytes
// as \xNN, other non-printable characters as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Parses a decimal signed 64-bit integer with an optional sign; nullopt on any misfit.
std::optional<int64_t> parseInt64(std::string_view s);

// Parses a decimal unsigned 64-bit integer (digits only); nullopt on any misfit.
std::optional<uint64_t> parseUint64(std::string_view s);

// Parses a decimal floating-point number (sign, fraction, exponent, or the words
// inf, infinity, nan in any letter case); nullopt on any misfit.
std::optional<double> parseFloat(std::string_view s);

// Shortest text that reads back as `v`: plain decimal for magnitudes from 1e-6
// up to 1e21, exponent form ("1e-07" written as "1e-7", "1e+21") outside.
// NaN and infinities are written as "NaN", "+Inf", "-Inf".
std::string formatFloatJSON(double v);

// Shortest round-trip digits in plain decimal, never with an exponent.
std::string formatFloatPlain(double v);

}  // namespace qv
