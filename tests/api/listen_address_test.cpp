/*
 * Checks the text form of listen addresses in both directions. A table of inputs drives
 * splitHostPort through accepted and rejected forms, then endpointText is checked and one of its
 * results is parsed back, so the two must agree on IPv6 brackets.
 */
#include "api/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

namespace ip = boost::asio::ip;

TEST(ListenAddress, SplitsHostAndPortOrTellsWhatIsWrong) {
  struct Case {
    const char* address;
    const char* host;
    // 65536 narrowed to this type would wrap to 0, which "localhost:0" shows is a valid port, so
    // the range has to be checked before narrowing.
    uint16_t port;
    const char* error;  // "" when the address is sound
  };
  for (const auto& tc : std::vector<Case>{
           {"127.0.0.1:9443", "127.0.0.1", 9443, ""},
           {":80", "", 80, ""},
           {"localhost:0", "localhost", 0, ""},
           {"[::1]:65535", "::1", 65535, ""},
           {"[]:8", "", 8, ""},
           {"[fe80::1%lo]:1", "fe80::1%lo", 1, ""},
           {"[::1", "", 0, "listen tcp: address [::1: missing ']' in address"},
           {"[::1]", "", 0, "listen tcp: address [::1]: missing port in address"},
           {"[::1]80", "", 0, "listen tcp: address [::1]80: missing port in address"},
           {"", "", 0, "listen tcp: address : missing port in address"},
           {"a:b:1", "", 0, "listen tcp: address a:b:1: too many colons in address"},
           {"h:65536", "", 0, "listen tcp: address h:65536: invalid port"},
           {"h:", "", 0, "listen tcp: address h:: invalid port"},
           {"h:-1", "", 0, "listen tcp: address h:-1: invalid port"},
           {"[::1]:x", "", 0, "listen tcp: address [::1]:x: invalid port"},
       }) {
    auto [parsed, err] = http::splitHostPort(tc.address);
    // Compares the whole message, with the input echoed unchanged: "h:" gives "address h::".
    EXPECT_EQ(err.message(), tc.error) << tc.address;
    // For rejected input the table's host and port are fillers and are not compared.
    if (*tc.error) continue;
    EXPECT_EQ(parsed.host, tc.host) << tc.address;
    EXPECT_EQ(parsed.port, tc.port) << tc.address;
  }
}

TEST(ListenAddress, ShowsEndpointsWithIPv6InBrackets) {
  EXPECT_EQ(http::endpointText({ip::make_address("127.0.0.1"), 9443}), "127.0.0.1:9443");
  EXPECT_EQ(http::endpointText({ip::make_address("::1"), 80}), "[::1]:80");
  EXPECT_EQ(http::endpointText({ip::address_v6::any(), 0}), "[::]:0");
  // What splitHostPort reads back of it.
  auto [parsed, err] = http::splitHostPort(http::endpointText({ip::make_address("fe80::2"), 7}));
  EXPECT_TRUE(err.ok());
  // The brackets are gone again: "[fe80::2]:7" yields the bare host.
  EXPECT_EQ(parsed.host, "fe80::2");
  EXPECT_EQ(parsed.port, 7);
}

}  // namespace
}  // namespace qv
