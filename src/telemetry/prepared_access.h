// Everything the store derives from an access event without holding its
// lock: the geo record, every label and series key with its hash code, and
// the recent-list entry. The derivation is split in two halves that may run
// on different threads (a decoding thread and a recording thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/packed_texts.h"
#include "geo/geo_resolver.h"
#include "ingest/access_event.h"
#include "telemetry/packed_sample.h"
#include "telemetry/records.h"

namespace qv {

class AccessStore;
class GeoLookups;
class State;

// Separator of series key parts (never occurs in UTF-8 text).
inline constexpr char kSeriesKeySep = '\xFF';

// Made from an event by State::PrepareAccess and folded in, with the same
// event, by State::RecordPrepared. Meant to be reused from event to event:
// the recent-list entry built here is exchanged with the one it replaces,
// whose storage then serves the next event.
class PreparedAccess {
 public:
  // The labels and series keys of one event, in the order they are derived
  // (the upstream address and key are empty when the event names no upstream).
  enum Slot : uint8_t {
    kStatus, kClass, kMethod, kServer, kHost, kScheme, kProtocol, kTLSProtocol, kTLSCipher, kTLSReused,
    kServerPort, kLocation, kPolicy, kUpstreamName, kSite, kRoute, kCacheStatus, kUpstreamStatus,
    kUpstreamAddr, kHTTPKey, kLocationKey, kPolicyKey, kUpstreamKey,
    kCountry, kNetwork, kASN, kRegion,
    kSlots
  };

  // A prepared label's text and its hash code (geo labels: after
  // PrepareAccess when the address text decided them, else inside
  // RecordPrepared; the others: after PrepareAccess).
  std::string_view view(Slot s) const { return slotTexts_[s]; }
  size_t hash(Slot s) const { return hashes_[s]; }
  // The event's upstream response time, when it has one.
  std::optional<double> upstreamResponseTime() const {
    return hasUpstreamTime_ ? std::optional<double>(upstreamTime_) : std::nullopt;
  }

 private:
  friend class AccessStore;
  friend class GeoLookups;
  friend class State;

  // Derives everything but the geo labels from the event, reusing the
  // storage (State::PrepareAccess then starts the geo lookup).
  void prepare(const AccessEvent& ev);
  // Starts a new event's labels, keeping the storage.
  void clearLabels();
  // Stores the next label's text and hash code.
  void set(Slot s, std::string_view text);
  // Stores the next label: the series key made of three labels joined by
  // the key separator, and its hash code.
  void setKey(Slot s, Slot a, Slot b, Slot c);
  // Stores the four geo labels of the geo record, which also goes into the
  // recent-list entry.
  void setGeoLabels();

  // The recent-list entry (never null): the event's texts after
  // PrepareAccess, the geo record's once the lookup finished, the time once
  // recorded.
  std::unique_ptr<PackedAccessSample> sample_ = std::make_unique<PackedAccessSample>();
  GeoQuery geo_;       // the client address's lookup, as far as its text goes
  GeoInfo geoRecord_;  // the client address's geo record, once known
  PackedTexts<kSlots> slotTexts_;  // every label and key, in slot order
  std::array<size_t, kSlots> hashes_{};
  bool geoFinished_ = false;  // the lookup was finished (it is finished once)
  bool hasUpstream_ = false;
  bool hasUpstreamTime_ = false;
  double upstreamTime_ = 0;
};

// One line of a batch for State::RecordAccessBatch: a prepared event, or
// (event null) the error of a line that did not parse (then never null).
struct AccessBatchLine {
  const AccessEvent* event = nullptr;
  PreparedAccess* prepared = nullptr;
  const Error* error = nullptr;
};

}  // namespace qv
