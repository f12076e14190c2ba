// The recent access list's compact form of an AccessSample: every text back
// to back in one buffer. A list entry is rewritten for every event once the
// list is full, and its memory has long left the processor's caches by
// then; one buffer written front to back touches about half the memory of
// thirty separate strings.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/packed_texts.h"
#include "geo/geo_resolver.h"
#include "telemetry/records.h"

namespace qv {

class PackedAccessSample {
 public:
  // The texts, in the order they are added: the event's own, then the geo
  // record (known once the lookup finished), then the time (known once the
  // event is recorded).
  enum Field : uint8_t {
    kRequestID, kServerName, kHost, kRemoteAddr, kMethod, kURI, kRequestURI, kArgs, kStatusClass,
    kUpstreamAddr, kUpstreamStatus, kCacheStatus, kUserAgent, kSSLProtocol, kSSLCipher, kSSLReused,
    kServerPort, kLocationName, kPolicyName, kUpstreamName, kSiteName, kRouteName,
    kCountryCode, kCountryName, kRegion, kCity, kASN, kOrg, kNetworkType,
    kTimestamp,
    kFields
  };

  int64_t Status = 0;
  double RequestTime = 0;
  int64_t BytesSent = 0;
  int64_t RequestLength = 0;

  // Forgets every text, keeping the storage.
  void clear() {
    texts_.clear();
    count_ = 0;
  }
  // Adds the text of field `f`, which must be the next one in order.
  void add([[maybe_unused]] Field f, std::string_view text) {
    assert(f == count_);
    texts_.append(text);
    ends_[count_++] = static_cast<uint32_t>(texts_.size());
  }
  // Adds the seven texts of a geo record.
  void addGeo(const GeoInfo& g);

  // The text of a field already added.
  std::string_view text(Field f) const {
    const uint32_t begin = f == 0 ? 0 : ends_[f - 1];
    return texts_.view(begin, ends_[f] - begin);
  }

  // Writes every field into `out`, reusing its string storage; the sample
  // must be complete.
  void unpackInto(AccessSample& out) const;

 private:
  TextArena texts_;
  std::array<uint32_t, kFields> ends_{};
  uint8_t count_ = 0;
};

}  // namespace qv
