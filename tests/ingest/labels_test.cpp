/*
 * Pins how raw log values become short label texts: trimming, letter case, placeholders for absent
 * values and the 96-byte bound. The first tests compare literal inputs with literal results. The
 * later ones feed one shared list of awkward inputs both to the helpers in labels:: and to a small
 * string-based model, and expect equal text. A rule changed in a helper must therefore be changed
 * in the model too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "ingest/labels.h"

namespace qv {
namespace {

// Blank texts and a lone "-" are passed over, and the winner comes back trimmed: "" and " - " are
// skipped, "  x  " gives "x", and "y" is not reached. "--" is an ordinary value.
TEST(Labels, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({"", " - ", "  x  ", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({"-", ""}), "");
  EXPECT_EQ(firstNonEmpty({"--", "y"}), "--");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// Upper-cases the trimmed text and turns dots and inner spaces into underscores, so "SSL v3.0"
// becomes "SSL_V3_0".
TEST(Labels, TLSProtocol) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"TLSv1.3", "TLSV1_3"},
                                         {" tlsv1.2 ", "TLSV1_2"},
                                         {"", "none"},
                                         {"-", "none"},
                                         {"SSL v3.0", "SSL_V3_0"}}) {
    EXPECT_EQ(normalizeTLSProtocol(c.in), c.want) << c.in;
  }
  // An overlong value is cut, not replaced: 120 bytes in, the first 96 counted out.
  EXPECT_EQ(normalizeTLSProtocol(std::string(120, 'x')).size(), 96u);
}

TEST(Labels, TLSReused) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Known words fold to two labels whatever their case, while an unknown word passes through
  // lower-cased, as "Maybe" does.
  for (const auto& c : std::vector<Case>{{"", "not_reused"},     {"-", "not_reused"},  {".", "not_reused"},
                                         {"0", "not_reused"},    {"No", "not_reused"}, {"OFF", "not_reused"},
                                         {"false", "not_reused"}, {"1", "reused"},     {"r", "reused"},
                                         {" R ", "reused"},      {"on", "reused"},     {"YES", "reused"},
                                         {"true", "reused"},     {"Reused", "reused"}, {"Maybe", "maybe"}}) {
    EXPECT_EQ(normalizeTLSReused(c.in), c.want) << c.in;
  }
}

// The class is the hundreds digit, so 99 and 1 give "0xx"; zero and negative codes have no class
// and give "unknown".
TEST(Labels, StatusClassAndItoa) {
  EXPECT_EQ(statusClass(200), "2xx");
  EXPECT_EQ(statusClass(99), "0xx");
  EXPECT_EQ(statusClass(1), "0xx");
  EXPECT_EQ(statusClass(0), "unknown");
  EXPECT_EQ(statusClass(-200), "unknown");
  EXPECT_EQ(statusClass(599), "5xx");
  EXPECT_EQ(itoa(-12), "-12");
  EXPECT_EQ(itoa(0), "0");
}

// Spaces inside a name survive; just the ends are trimmed before lower-casing and the cut to 96
// bytes.
TEST(NormalizeGeoLabel, TrimsLowersAndBounds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"US", "us"},
      {"  Public \t", "public"},
      {"", "none"},
      {"   ", "none"},
      {"-", "none"},
      {" - ", "none"},
      {"Example Documentation Net", "example documentation net"},
      {std::string(120, 'A'), std::string(96, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeGeoLabel(c.in), c.want) << c.in;
}


// The copy-free label helper gives exactly what normalizeLabel gives after firstNonEmpty.
TEST(Labels, LabelOrAgreesWithNormalizeLabel) {
  // The last value is 95 + 2 = 97 bytes, so the 96-byte bound falls inside its two-byte character;
  // both forms must cut it at the same place.
  for (std::string v : {std::string(""), std::string("-"), std::string("  "), std::string(" api "),
                        std::string(200, 'a'), std::string(" ") + std::string(100, 'b') + " ",
                        std::string("\xe2\x80\x83x\xe2\x80\x83"), std::string(95, 'c') + "\xc3\xa9"}) {
    for (const char* fb : {"none", "unknown", "_"}) {
      EXPECT_EQ(std::string(labels::labelOr(v, fb)), normalizeLabel(firstNonEmpty({v, fb}))) << v;
    }
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Texts that exercise trimming, letter case, ports, brackets, "-" and the
// 96-byte bound of the copy-free label helpers.
std::vector<std::string> labelInputs() {
  // The 94-byte entry plus a two-byte character reaches 96 exactly, so just its final Z lies
  // beyond the bound. The last entry shows the order for hosts: the port goes first, then the
  // remaining 100 bytes are cut to 96.
  return {"",
          " ",
          "-",
          " - ",
          "get",
          " Get\t",
          "OPTIONS",
          "options ",
          "PROPFIND",
          "g\xc3\xa9t",
          "\xc2\xa0POST\xe3\x80\x80",
          "HTTP",
          "hTtPs",
          "ftp",
          "http/1.1",
          "HTTP/2",
          " HTTP/3.0 ",
          "HTTP/1.1x",
          "Example.COM",
          "Example.COM:8443",
          ":8080",
          "-:80",
          " a :80",
          "[2001:DB8::1]:443",
          "[2001:db8::1]",
          "[::1",
          "[::1]x",
          "NONE",
          "502",
          "502, 504",
          " 502 ,200",
          ", 200",
          "-, 200",
          std::string(120, 'H'),
          std::string(94, 'a') + "\xc3\xa9Z",
          std::string(100, 'B') + ":8080"};
}

// The label rules spelled plainly, on strings, as a model the copy-free
// forms are held against.
namespace model {

// The cut counts bytes, so it may split a multi-byte character.
std::string label(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.empty() || v == "-") return "none";
  return std::string(v.substr(0, 96));
}

// "-" is not an absent value here: it gives "OTHER", and just a blank text gives "UNKNOWN".
std::string method(std::string_view s) {
  std::string m = toUpperASCII(trimSpace(s));
  if (m.empty()) return "UNKNOWN";
  for (std::string_view k : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == k) return m;
  }
  return "OTHER";
}

std::string scheme(std::string_view s) {
  std::string v = toLowerASCII(trimSpace(s));
  if (v.empty()) return "unknown";
  if (v == "http" || v == "https") return v;
  return "other";
}

// The whole text must match, so "HTTP/1.1x" is "other". A match keeps its dot and loses its slash:
// "http/1.1" gives "HTTP_1.1".
std::string protocol(std::string_view s) {
  std::string v = toUpperASCII(trimSpace(s));
  if (v.empty()) return "unknown";
  for (std::string_view k : {"HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0", "HTTP/2", "HTTP/3"}) {
    if (v == k) {
      for (char& c : v) {
        if (c == '/') c = '_';
      }
      return v;
    }
  }
  return "other";
}

// The test for "none" comes before the comma is sought, so ", 200" gives an empty text and "-,
// 200" gives "-". No length bound applies here.
std::string upstreamStatus(std::string_view s) {
  std::string_view v = trimSpace(s);
  if (v.empty() || v == "-") return "none";
  size_t comma = v.find(',');
  if (comma == std::string_view::npos) return std::string(v);
  return std::string(trimSpace(v.substr(0, comma)));
}

std::string host(std::string_view s) {
  std::string h = toLowerASCII(trimSpace(s));
  if (h.empty() || h == "-") return "none";
  if (h[0] == '[') {
    size_t close = h.find(']');
    // A port is dropped only after a closing bracket, since the colons inside belong to the
    // address. "[::1" and "[::1]x" stay as they are.
    if (close != std::string::npos && close + 1 < h.size() && h[close + 1] == ':') h.resize(close + 1);
    return label(h);
  }
  size_t colon = h.find(':');
  // A leading colon leaves no host to keep, so ":8080" stays whole. Going through label() after
  // the cut matters: "-:80" shrinks to "-" and then gives "none", and "a :80" loses its trailing
  // space.
  if (colon != std::string::npos && colon > 0) h.resize(colon);
  return label(h);
}

}  // namespace model

TEST(Labels, CopyFreeHelpersAgreeWithTheModel) {
  for (const std::string& v : labelInputs()) {
    EXPECT_EQ(std::string(labels::methodLabel(v)), model::method(v)) << quote(v);
    EXPECT_EQ(std::string(labels::schemeLabel(v)), model::scheme(v)) << quote(v);
    EXPECT_EQ(std::string(labels::protocolLabel(v)), model::protocol(v)) << quote(v);
    EXPECT_EQ(std::string(labels::upstreamStatusLabel(v)), model::upstreamStatus(v)) << quote(v);
    // The host result is copied into a string while this buffer is still in scope.
    labels::LabelBuf buf;
    EXPECT_EQ(std::string(labels::hostLabel(v, buf)), model::host(v)) << quote(v);
    EXPECT_EQ(normalizeGeoLabel(v), model::label(toLowerASCII(trimSpace(v)))) << quote(v);
  }
}

}  // namespace
}  // namespace qv
