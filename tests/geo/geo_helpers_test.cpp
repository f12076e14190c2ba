/*
 * Pins down the small pure helpers around address lookups: reading the lookup program's text
 * output, parsing and classifying IP addresses, writing results as JSON and choosing a reader from
 * a word. The tests share no state, and most are tables whose rows fix both the rules and which
 * rule wins when several match. Addresses go through parseIP before networkType, so the
 * classification rows depend on the parser too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "geo/geo_resolver.h"
#include "geo/ip_address.h"

namespace qv {
namespace {

// The rows fix an order of rules. "Not found" anywhere gives an empty result, even beside a quoted
// value. A single value line is taken between its outermost quotes, so Quote "Test" Org keeps its
// inner ones. Other text yields its first quoted string, and a number with an unsigned type word
// beats the first word: "some header" followed by 15169 <uint32> gives 15169, not "some".
TEST(ParseMMDBLookup, ReadsTheProgramsOutputForms) {
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      // Verbatim outputs of mmdblookup over the test databases.
      {"\n  \"US\" <utf8_string>\n\n", "US"},
      {"\n  \"United States\" <utf8_string>\n\n", "United States"},
      {"\n  \"M\xc3\xbcnchen\" <utf8_string>\n\n", "M\xc3\xbcnchen"},
      {"\n  64496 <uint32>\n\n", "64496"},
      {"\n  4200000001 <uint32>\n\n", "4200000001"},
      // The program does not escape quotes inside a value.
      {"\n  \"Quote \"Test\" Org\" <utf8_string>\n\n", "Quote \"Test\" Org"},
      // A backslash-escaped quote is unescaped.
      {"\"Quote \\\"Test\\\" Org\" <utf8_string>", "Quote \"Test\" Org"},
      {"prefix \"a\\\"b\" suffix", "a\"b"},
      // The first quoted string wins when the text is not one value line.
      {"x \"first\" y \"second\"", "first"},
      {"\"a\" <utf8_string>\n\"b\" <utf8_string>", "a"},
      {"\"\" <utf8_string>", ""},
      // A number with an unsigned type word on any line.
      {"some header\n   15169 <uint32>\n", "15169"},
      {"7 <uint16>", "7"},
      // Otherwise the first word, quotes removed from its ends.
      {"-5 <int32>", "-5"},
      {"  hello world  ", "hello"},
      {"\"unterminated value", "unterminated"},
      {"\"\"x\"\"", ""},  // the first quoted string is the empty one
      {"1.500000 <double>", "1.500000"},
      // Empty and "not found" in any letter case.
      {"", ""},
      {" \n\t ", ""},
      {"Not Found", ""},
      {"\"US\" <utf8_string> but NOT FOUND elsewhere", ""},
      {"entry nOt fOuNd", ""},
  };
  for (const auto& c : cases) {
    // Encoding the input as JSON keeps its newlines and quotes readable in a failure message.
    EXPECT_EQ(parseMMDBLookup(c.output), c.want) << json::encodeCompact(c.output);
  }
}

TEST(NetworkType, ClassifiesInOrder) {
  struct Case {
    std::string ip, want;
  } cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.15.255.255", "public"},
      {"172.32.0.0", "public"},
      {"192.168.10.1", "private"},
      {"192.169.0.1", "public"},
      {"fc00::1", "private"},
      {"fd12:3456::1", "private"},
      {"::ffff:10.0.0.1", "private"},
      {"169.254.3.4", "linklocal"},
      {"fe80::1", "linklocal"},
      {"febf::1", "linklocal"},
      {"fec0::1", "public"},
      {"224.0.0.5", "linklocal"},
      {"ff02::1", "linklocal"},
      {"ff12::1", "linklocal"},
      {"224.0.1.1", "multicast"},
      {"239.255.255.250", "multicast"},
      {"ff05::2", "multicast"},
      {"ff0e::1", "multicast"},
      {"0.0.0.0", "unspecified"},
      {"::", "unspecified"},
      {"::ffff:0.0.0.0", "unspecified"},
      {"0.0.0.1", "public"},
      {"8.8.8.8", "public"},
      {"203.0.113.7", "public"},
      {"2001:db8::1", "public"},
      {"::ffff:203.0.113.7", "public"},
      {"240.0.0.1", "public"},
  };
  for (const auto& c : cases) {
    auto ip = parseIP(c.ip);
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(networkType(*ip), c.want) << c.ip;
  }
}

// The parser takes a bare address only, so callers must remove blanks, brackets and ports first.
// The text with an explicit length of 8 ends in a zero byte; code that stopped at that byte would
// see a valid 1.2.3.4.
TEST(ParseIP, RejectsWhatIsNotAnAddress) {
  for (const std::string& bad : std::vector<std::string>{"", "not-an-ip", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
                          "[2001:db8::1]", "fe80::1%eth0", "2001:db8:::1", "1.2.3.4:80", "0x7f.0.0.1",
                          std::string("1.2.3.4\0", 8), std::string(100, '1')}) {
    EXPECT_FALSE(parseIP(bad)) << json::encodeCompact(bad);
  }
  auto v4 = parseIP("198.51.100.20");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->isIPv4());
  EXPECT_EQ(v4->v4(), (std::array<uint8_t, 4>{198, 51, 100, 20}));
  auto mapped = parseIP("::ffff:198.51.100.20");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->isIPv4());
  // Plain and mapped spellings must store identical bytes, so one IPv4 address has one
  // representation.
  EXPECT_EQ(mapped->bytes, v4->bytes);
  auto v6 = parseIP("2001:db8::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->isIPv4());
}

TEST(GeoJSON, InfoOmitsEmptyMembersAndSummaryKeepsItsKeys) {
  // Members in order: country code, country name, region, city, ASN, organization, network type.
  // The four empty ones must vanish from the JSON.
  GeoInfo priv{"private", "private", "", "", "", "", "private"};
  EXPECT_EQ(json::encodeCompact(priv),
            R"({"country_code":"private","country_name":"private","network_type":"private"})");
  GeoInfo full{"US", "United States", "IL", "Chicago", "64496", "A&B <Net>", "public"};
  EXPECT_EQ(json::encodeCompact(full),
            R"({"country_code":"US","country_name":"United States","region":"IL","city":"Chicago","asn":"64496",)"
            R"("org":"A\u0026B \u003cNet\u003e","network_type":"public"})");
  GeoInfo unknown{"unknown", "", "", "", "", "", "unknown"};
  EXPECT_EQ(json::encodeCompact(unknown), R"({"country_code":"unknown","network_type":"unknown"})");

  // Unlike the record above, a summary writes every key: the unset ASN database appears as an
  // empty string, untouched counters as 0 and empty maps as {}.
  GeoSummary s;
  s.Enabled = true;
  s.Database = "/c.mmdb";
  s.LookupBinary = "/usr/bin/mmdblookup";
  s.Lookups = 3;
  s.ByCountry["us"] = 2;
  EXPECT_EQ(json::encodeCompact(s),
            R"({"enabled":true,"database":"/c.mmdb","asn_database":"","lookup_binary":"/usr/bin/mmdblookup",)"
            R"("lookups":3,"cache_hits":0,"cache_misses":0,"errors":0,"by_country":{"us":2},"by_network":{},)"
            R"("by_asn":{},"by_region":{}})");
}

// Outer blanks and letter case are ignored. Any other word, the empty one included, falls back to
// Program, so a misspelt setting selects it without an error.
TEST(ParseGeoReader, Words) {
  EXPECT_EQ(parseGeoReader("library"), GeoReader::Library);
  EXPECT_EQ(parseGeoReader(" Library "), GeoReader::Library);
  EXPECT_EQ(parseGeoReader("program"), GeoReader::Program);
  EXPECT_EQ(parseGeoReader(""), GeoReader::Program);
  EXPECT_EQ(parseGeoReader("other"), GeoReader::Program);
}

}  // namespace
}  // namespace qv
