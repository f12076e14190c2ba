// Addresses as the HTTP server takes and shows them: "host:port", "[::1]:port", ":port".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::http {

// A listen address split into its host ("" for every interface) and port.
struct ParsedAddress {
  std::string host;
  uint16_t port = 0;
};

// Splits "host:port", "[host]:port" or ":port"; fails with "listen tcp:
// address A: " and what is wrong (no port, too many colons, an invalid port).
Result<ParsedAddress> splitHostPort(std::string_view address);

// An endpoint as "ip:port", an IPv6 address in brackets ("[::1]:9443").
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace qv::http
