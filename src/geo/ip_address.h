// IPv4 and IPv6 address parsing and network classification.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// An IP address in 16-byte form; IPv4 addresses are held as ::ffff:a.b.c.d.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};

  // True for an IPv4 address (also when written as ::ffff:a.b.c.d).
  bool isIPv4() const;
  // The four IPv4 bytes (meaningful when isIPv4()).
  std::array<uint8_t, 4> v4() const { return {bytes[12], bytes[13], bytes[14], bytes[15]}; }
};

// Parses dotted-decimal IPv4 (no leading zeros) or textual IPv6 (no zone);
// nullopt on any misfit.
std::optional<IPAddress> parseIP(std::string_view text);

// The class word of an address: "loopback", "private", "linklocal",
// "multicast", "unspecified" or "public" (first that applies, in that order).
std::string networkType(const IPAddress& ip);

}  // namespace qv
