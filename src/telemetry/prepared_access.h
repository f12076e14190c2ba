// An access event together with everything the store derives from it without
// holding its lock: the geo record, every label and series key, and their
// hash codes. Preparing is the costly half of recording and may run on
// another thread than the folding-in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "geo/geo_resolver.h"

namespace qv {

class State;

// Made from an event by State::PrepareAccess and folded in, with the same
// event, by State::RecordPrepared. Meant to be reused from event to event.
class PreparedAccess {
 public:
  // The labels and series keys of one event, in the order they are derived.
  enum Slot : uint8_t {
    kStatus, kClass, kMethod, kServer, kHost, kScheme, kProtocol, kTLSProtocol, kTLSCipher, kTLSReused,
    kServerPort, kLocation, kPolicy, kUpstreamName, kSite, kRoute, kCacheStatus, kUpstreamStatus,
    kCountry, kNetwork, kASN, kRegion, kUpstreamAddr,
    kHTTPKey, kLocationKey, kPolicyKey, kUpstreamKey,
    kSlots
  };
  struct Label {
    uint32_t off = 0;
    uint32_t len = 0;
    size_t hash = 0;
  };

  // A prepared label's text and its hash code (valid after PrepareAccess).
  std::string_view view(Slot s) const { return std::string_view(arena.data() + labels[s].off, labels[s].len); }
  size_t hash(Slot s) const { return labels[s].hash; }

 private:
  friend class State;

  // Starts a new event's labels, keeping the storage.
  void clearLabels();
  // Stores a label's text and hash code.
  void set(Slot s, std::string_view text);
  // Stores the series key made of three labels joined by the key separator.
  void setKey(Slot s, Slot a, Slot b, Slot c);

  GeoInfo geo;
  std::string arena;  // texts of every label
  std::array<Label, kSlots> labels{};
  bool hasUpstream = false;
  bool hasUpstreamTime = false;
  double upstreamTime = 0;
};

}  // namespace qv
