#include "base/strings.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Strings, TrimSpaceUnicode) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimSpace("\xEF\xBB\xBFkey"), "\xEF\xBB\xBFkey");  // a byte-order mark is not space
  EXPECT_EQ(trimSpace("   "), "");
}

// Plain ASCII ends next to multi-byte and malformed sequences.
TEST(Strings, TrimSpaceMixedEdges) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"\t\v\f\r\n x \n\r\f\v\t", "x"},
      {"\x1f" "x" "\x1f", "\x1f" "x" "\x1f"},           // control bytes that are not space
      {" \xC2\xA0 \t" "x" "\t \xE2\x80\x83 ", "x"},      // ASCII and Unicode space interleaved
      {"\xC2\x85" "a" "\xC2\x85", "a"},                   // U+0085 encoded
      {" \x85" "a" "\x85 ", "\x85" "a" "\x85"},           // a lone 0x85 byte is not U+0085
      {" \xC2", "\xC2"},                                  // truncated rune at the end
      {"\xE3\x80 x", "\xE3\x80 x"},                       // truncated rune at the start
      {"x \xE3\x80\x80\xE3\x80\x80", "x"},                // several trailing ideographic spaces
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},           // zero-width space is not space
      {"  \xF0\x9F\x98\x80  ", "\xF0\x9F\x98\x80"},       // four-byte rune kept whole
      {"\xC2\xA0\xC2\xA0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

// Every byte value at every position of texts of every length up to 40,
// copied and in place, against the byte-by-byte rule: only 'A' to 'Z' change.
TEST(Strings, LowerASCIICopyMatchesTheByteRule) {
  auto byteRule = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t n = 0; n <= 40; ++n) {
    for (int b = 0; b < 256; ++b) {
      std::string in;
      for (size_t i = 0; i < n; ++i) in.push_back(static_cast<char>((i * 37 + static_cast<size_t>(b)) % 256));
      std::string want = in;
      for (char& c : want) c = byteRule(c);
      std::string out(n + 2, '#');
      lowerASCIICopy(out.data() + 1, in.data(), n);
      ASSERT_EQ(out.substr(1, n), want) << "n=" << n << " b=" << b;
      ASSERT_EQ(out.front(), '#');
      ASSERT_EQ(out.back(), '#');  // nothing written past the end
      lowerASCIICopy(in.data(), in.data(), n);
      ASSERT_EQ(in, want) << "in place, n=" << n << " b=" << b;
    }
  }
  EXPECT_EQ(toLowerASCII("Mixed CASE Host.Example.COM \xC3\x84"), "mixed case host.example.com \xC3\x84");
}

TEST(Strings, PrefixAndSuffix) {
  struct Case {
    std::string_view s, part;
    bool starts, ends;
  };
  const Case cases[] = {
      {"", "", true, true},           {"abc", "", true, true},     {"", "a", false, false},
      {"abc", "abc", true, true},     {"abc", "abcd", false, false}, {"abc", "ab", true, false},
      {"abc", "bc", false, true},     {"aXa", "a", true, true},    {"capec/1000", "capec/", true, false},
      {"rules.conf", ".conf", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startsWith(c.s, c.part), c.starts) << c.s << " / " << c.part;
    EXPECT_EQ(endsWith(c.s, c.part), c.ends) << c.s << " / " << c.part;
  }
}

TEST(Strings, Quote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"palvex.quorvantil.access.v1", R"("palvex.quorvantil.access.v1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"M\xC3\xBCnchen", "\"M\xC3\xBCnchen\""},
      {"\xC2\xA0\xE2\x80\xA8", R"("\u00a0\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Strings, NumberParsing) {
  EXPECT_EQ(parseInt64("+20"), 20);
  EXPECT_EQ(parseInt64("-5"), -5);
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseInt64("9223372036854775808"));
  EXPECT_FALSE(parseInt64("10s"));
  EXPECT_FALSE(parseInt64("1e3"));
  EXPECT_FALSE(parseInt64(""));
  EXPECT_FALSE(parseInt64("+"));
  EXPECT_EQ(parseFloat("0.004"), 0.004);
  EXPECT_EQ(parseFloat("+1e3"), 1000);
  EXPECT_TRUE(parseFloat("Infinity"));
  EXPECT_TRUE(parseFloat("nan"));
  EXPECT_FALSE(parseFloat("1e400"));
  EXPECT_FALSE(parseFloat("-"));
  EXPECT_FALSE(parseFloat("0.1x"));
}

TEST(Strings, UTF8Repair) {
  EXPECT_TRUE(validUTF8("M\xC3\xBCnchen"));
  EXPECT_FALSE(validUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(toValidUTF8("a\xC0\xAFz"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace qv
