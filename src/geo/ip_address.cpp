/*
 * Turns address text into 16 bytes and sorts the result into a network class. parseIP tries IPv4
 * first and stores it in the mapped form, which isIPv4 recognises by its prefix. networkType
 * branches on that same test, so both spellings of an IPv4 address get the same class. The
 * functions share no state.
 */
#include "geo/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv {

bool IPAddress::isIPv4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<IPAddress> parseIP(std::string_view text) {
  // inet_pton needs a terminated string; no address text is longer than this.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::memchr(buf, '\0', text.size()) != nullptr) return std::nullopt;

  IPAddress ip;
  in_addr a4;
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, buf, &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

std::string networkType(const IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.isIPv4()) {
    auto v = ip.v4();
    if (v[0] == 127) return "loopback";
    // The mask keeps the high four bits, so 172.16 to 172.31 match: 20 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    if (v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168)) return "private";
    if ((v[0] == 169 && v[1] == 254) || (v[0] == 224 && v[1] == 0 && v[2] == 0)) return "linklocal";
    if ((v[0] & 0xf0) == 0xe0) return "multicast";
    if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) return "unspecified";
    return "public";
  }
  bool allZeroButLast = true;
  for (int i = 0; i < 15; ++i) {
    if (b[i] != 0) allZeroButLast = false;
  }
  if (allZeroButLast && b[15] == 1) return "loopback";
  if ((b[0] & 0xfe) == 0xfc) return "private";
  // fe80::/10 unicast, and multicast whose scope nibble is link-local (2).
  if ((b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)) return "linklocal";
  // Has to follow the link-local test: ff02::1 is caught there, ff05::1 gets here.
  if (b[0] == 0xff) return "multicast";
  if (allZeroButLast && b[15] == 0) return "unspecified";
  return "public";
}

}  // namespace qv
