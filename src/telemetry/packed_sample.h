// The recent access list's compact form of an AccessSample: its numbers, and
// every text back to back in one buffer. A list entry is rewritten for every
// event once the list is full, and its memory has long left the processor's
// caches by then; one buffer written front to back touches about half the
// memory of thirty separate strings.
#pragma once

#include <cstdint>

#include "base/packed_texts.h"
#include "telemetry/records.h"

namespace qv {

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

  // Writes every field into `out`, reusing its string storage; the sample
  // must be complete.
  void unpackInto(AccessSample& out) const;
};

}  // namespace qv
