// The recent access list's compact form of an AccessSample: its numbers, and
// every text back to back in one buffer. A list entry is rewritten for every
// event once the list is full, and its memory has long left the processor's
// caches by then; one buffer written front to back touches about half the
// memory of thirty separate strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/packed_texts.h"
#include "telemetry/records.h"

namespace qv {

// Bytes of the event's free texts (request id, host, addresses, URI, request
// URI, arguments, upstream status and cache status, user agent) an entry
// keeps together, and of its time text: an entry's size follows these, not
// the line's. Texts are taken in that order, each cut to what remains.
inline constexpr size_t kSampleTextBytes = 16384;
inline constexpr size_t kSampleTimeBytes = 64;

struct PackedAccessSample {
  // The texts, in the order they are added: the event's own, then the geo
  // record's (known once the lookup finished; in the order of kGeoTexts),
  // then the time (known once the event is recorded).
  enum Field : uint8_t {
    kRequestID, kServerName, kHost, kRemoteAddr, kMethod, kURI, kRequestURI, kArgs, kStatusClass,
    kUpstreamAddr, kUpstreamStatus, kCacheStatus, kUserAgent, kSSLProtocol, kSSLCipher, kSSLReused,
    kServerPort, kLocationName, kPolicyName, kUpstreamName, kSiteName, kRouteName,
    kCountryCode, kCountryName, kRegion, kCity, kASN, kOrg, kNetworkType,
    kTimestamp,
    kFields
  };

  PackedTexts<kFields> texts;
  int64_t status = 0;
  double requestTime = 0;
  int64_t bytesSent = 0;
  int64_t requestLength = 0;
  uint64_t textBytesOmitted = 0;  // bytes cut off the texts to fit the bounds above

  // Writes every field into `out`, reusing its string storage; the sample
  // must be complete.
  void unpackInto(AccessSample& out) const;
};

}  // namespace qv
