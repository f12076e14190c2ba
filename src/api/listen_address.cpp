/*
 * Splits a listen address into host and port by its punctuation alone, without checking or
 * resolving the host, and prints endpoints with the same brackets around IPv6.
 */
#include "api/listen_address.h"

#include "base/strings.h"

namespace qv::http {

Result<ParsedAddress> splitHostPort(std::string_view address) {
  std::string addr(address);
  auto fail = [&](std::string_view why) {
    return Result<ParsedAddress>{{}, errorf("listen tcp: address {}: {}", addr, why)};
  };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // In "[::1]:9443" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1.
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("missing port in address");
    port = rest.substr(1);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // The split is at the last colon, so "::1:80" leaves "::1" here and is refused: an IPv6 host
    // needs brackets.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  auto p = parseUint64(port);
  // Without the range check the cast would wrap, turning 65536 into port 0.
  if (!p || *p > 65535) return fail("invalid port");
  return {ParsedAddress{std::string(host), static_cast<uint16_t>(*p)}, {}};
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                   : a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace qv::http
