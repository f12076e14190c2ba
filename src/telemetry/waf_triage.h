// The store's triage part: joins each WAF event with the access line of the
// same request (the audit log's transaction id is the access log's
// request_id) and counts its rule matches in the triage table by rule, site,
// location and matched target. Either log may come first: access lines wait
// for their WAF event, and WAF events for their access line, within a window
// of the most recent ids and seconds; a WAF event whose access line does not
// come within it is counted unjoined, under its host. Memory is fixed by the
// window and the table's rows. Takes no lock: the caller holds the store's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/json.h"
#include "base/time.h"
#include "ingest/waf_event.h"
#include "telemetry/recent_id_index.h"
#include "telemetry/triage_table.h"

namespace qv {

// What an access line tells of its request: its zone and outcome.
struct AccessZone {
  std::string_view server, site, location, route;
  uint64_t hash = 0;  // a hash code of the four texts together (zoneHash)
  int64_t status = 0;
  double requestTime = 0;
};

// A hash code of a zone from the hash codes of its four texts.
inline uint64_t zoneHash(uint64_t server, uint64_t site, uint64_t location, uint64_t route) {
  uint64_t h = server;
  for (uint64_t x : {site, location, route}) h = (h ^ x) * 0x9E3779B97F4A7C15ull + (h >> 29);
  return h;
}

// The rule matches of one WAF event as the triage counts them, derived
// before the store's lock. Views the texts of the event it was derived
// from: that event must outlive the noteWAF that takes it. Meant to be kept
// per thread and reused.
class TriageEvent {
 public:
  // Distinct (rule, target) matches kept per event; the rest are counted as left out.
  static constexpr size_t kMaxMatches = 64;

  // Derives the matches of `ev`: every message with a rule id, except the
  // anomaly-score rules (their match is the sum of the others), once per
  // distinct rule and target, in order.
  void derive(const WAFEvent& ev);

 private:
  friend class WAFTriage;
  struct Match {
    std::string_view ruleID, target, message;
  };
  // Makes `to` a copy of this event whose texts lie in `text` (storage reused).
  void copyInto(TriageEvent& to, std::vector<char>& text) const;
  // Bytes of the texts viewed.
  size_t textBytes() const;

  uint64_t idHash_ = 0;
  std::string_view id_, host_, uri_;
  std::string_view path_;  // the URI before any "?" or "#"
  bool blocked_ = false;
  std::vector<Match> matches_;
  uint64_t omitted_ = 0;
};

// The join's and the table's figures.
struct TriageCounts {
  uint64_t Joined = 0;          // WAF events joined with their access line
  uint64_t Unjoined = 0;        // WAF events whose access line did not come within the window
  uint64_t Pending = 0;         // WAF events waiting for their access line
  uint64_t MatchesOmitted = 0;  // rule matches past the per-event limit, not counted in rows
  uint64_t RowsReplaced = 0;    // rows that gave their place to a new row
  uint64_t Rows = 0;
  uint64_t Capacity = 0;
  uint64_t WindowIDs = 0;
  int64_t WindowSeconds = 0;

  friend bool operator==(const TriageCounts&, const TriageCounts&) = default;
};

constexpr auto jsonMembers(const TriageCounts*) {
  using json::member;
  return std::tuple{member("joined", &TriageCounts::Joined),
                    member("unjoined", &TriageCounts::Unjoined),
                    member("pending", &TriageCounts::Pending),
                    member("matches_omitted", &TriageCounts::MatchesOmitted),
                    member("rows_replaced", &TriageCounts::RowsReplaced),
                    member("rows", &TriageCounts::Rows),
                    member("capacity", &TriageCounts::Capacity),
                    member("window_ids", &TriageCounts::WindowIDs),
                    member("window_seconds", &TriageCounts::WindowSeconds)};
}

class WAFTriage {
 public:
  // Ids each side of the join keeps waiting, the seconds they wait, and the
  // bytes the waiting WAF events may hold.
  static constexpr size_t kWindowIDs = 100000;
  static constexpr int64_t kWindowSeconds = 30;
  static constexpr size_t kPendingBytes = 8u << 20;
  // Distinct zones the access side keeps; further ones share one zone.
  static constexpr size_t kMaxZones = 4096;

  // An empty part whose table keeps `rows` rows.
  explicit WAFTriage(size_t rows);

  // Notes the access line of request `requestID` at time `t`: joins the WAF
  // event waiting for it, or waits for one.
  void noteAccess(std::string_view requestID, const AccessZone& zone, Time t);
  // Notes the WAF event `e` at time `t`: joined at once when its access line
  // waits, else a copy of it waits for the line.
  void noteWAF(const TriageEvent& e, Time t);
  // Counts unjoined the WAF events that waited past the window at time `t`,
  // and forgets the access lines past it.
  void expire(Time t);

  const TriageTable& table() const { return table_; }
  TriageCounts counts() const;

 private:
  struct Zone {
    std::string server, site, location, route;
  };
  struct AccessEntry {
    uint64_t idHash;
    int64_t atNanos;
    uint32_t zone;
    int64_t status;
    double requestTime;
  };
  // A waiting WAF event's copy, with the storage of its texts.
  struct Stored {
    TriageEvent event;
    std::vector<char> text;
  };
  struct Pending {
    uint64_t idHash;
    int64_t atNanos;
    bool done;  // joined since
    size_t bytes;
    Stored stored;
  };

  uint32_t zoneOf(const AccessZone& z);
  // The waiting access line of id hash `idHash`, or null.
  const AccessEntry* accessOf(uint64_t idHash);
  // Counts the matches of `e`, joined with `a` (null: unjoined).
  void count(const TriageEvent& e, const AccessEntry* a, Time t);
  void dropOldestAccess();
  void dropOldestPending(Time t);

  TriageTable table_;
  std::vector<Zone> zones_;
  absl::flat_hash_map<uint64_t, uint32_t> zoneIndex_;  // zone hash -> index in zones_
  static constexpr uint32_t kNoZone = UINT32_MAX;
  uint32_t overflowZone_ = kNoZone;  // index of the overflow zone once made
  std::deque<AccessEntry> access_;
  // The ids of the entries up to indexedSeq_: a WAF event's lookup first
  // adds the lines that came since, so ordinary traffic with few WAF events
  // only appends to access_.
  RecentIDIndex accessIndex_;
  uint64_t indexedSeq_ = 0;
  uint64_t accessFirstSeq_ = 0;  // sequence of access_.front()
  std::deque<Pending> pending_;
  absl::flat_hash_map<uint64_t, uint64_t> pendingByID_;
  uint64_t pendingFirstSeq_ = 0;
  size_t pendingBytes_ = 0;
  uint64_t pendingLive_ = 0;
  std::vector<Stored> spare_;  // storage of events no longer waiting, for the next ones
  uint64_t joined_ = 0, unjoined_ = 0, omitted_ = 0;
};

}  // namespace qv
