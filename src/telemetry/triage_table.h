// The WAF triage table: the most frequent (rule, site, location, target)
// rows of the rule matches seen, in a fixed number of rows (space-saving
// heavy hitters). Once the table is full, a new row takes the place of the
// row with the smallest count and starts from that count, which it records
// as its possible over-count (`Error`): a row's true count lies between
// Count - Error and Count, and every row whose true count exceeds the
// smallest count in the table is in it. Takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/json.h"
#include "base/time.h"

namespace qv {

// One request a triage row saw.
struct TriageSample {
  std::string RequestID;
  std::string URI;
  int64_t Status = 0;       // the access line's status; 0 when not joined
  double RequestTime = 0;   // the access line's request time in seconds; 0 when not joined

  friend bool operator==(const TriageSample&, const TriageSample&) = default;
};

constexpr auto jsonMembers(const TriageSample*) {
  return std::tuple{json::member("request_id", &TriageSample::RequestID), json::member("uri", &TriageSample::URI),
                    json::member("status", &TriageSample::Status, json::Empty::Omit),
                    json::member("request_time", &TriageSample::RequestTime, json::Empty::Omit)};
}

// The identity of a row: which rule matched what, where.
struct TriageKey {
  std::string_view ruleID;
  std::string_view site;      // the access line's site, else its server; the WAF event's host when not joined
  std::string_view location;  // the access line's location; empty when not joined
  std::string_view target;    // ModSecurity target ("ARGS:q"); empty when the message names none
};

// One rule match to count: its row, and what the row shows of it.
struct TriageHit {
  TriageKey key;
  std::string_view server;   // the access line's server; the WAF event's host when not joined
  std::string_view message;  // the rule's message text
  std::string_view path;     // the request's path (URI before "?")
  std::string_view requestID, uri;  // the request, kept as a sample while the row has room
  int64_t status = 0;               // the access line's status; 0 when not joined
  double requestTime = 0;           // the access line's request time; 0 when not joined
  bool blocked = false;
  bool targetCut = false;  // the target was longer than a row keeps
  Time at;
};

// One row of the table.
struct TriageRow {
  std::string Key;  // 16 hex digits naming the row (see triageRowKey)
  std::string RuleID;
  std::string Site;
  std::string Server;
  std::string Location;
  std::string Target;
  bool TargetCut = false;  // Target is the start of a longer name
  std::string Message;
  // The longest text every seen request's path starts with.
  std::string PathPrefix;
  uint64_t Count = 0;     // matches counted (Error of them possibly another row's)
  uint64_t Error = 0;     // the count the row started from when it took a row's place
  uint64_t Blocked = 0;   // matches in blocked transactions since the row was made
  uint64_t Detected = 0;  // matches in transactions that were only detected
  Time FirstSeen;
  Time LastSeen;
  std::vector<TriageSample> Samples;  // the first few requests, oldest first

  friend bool operator==(const TriageRow&, const TriageRow&) = default;
};

constexpr auto jsonMembers(const TriageRow*) {
  using json::Empty;
  using json::member;
  return std::tuple{member("key", &TriageRow::Key),
                    member("rule_id", &TriageRow::RuleID),
                    member("site", &TriageRow::Site),
                    member("server", &TriageRow::Server),
                    member("location", &TriageRow::Location),
                    member("target", &TriageRow::Target),
                    member("target_cut", &TriageRow::TargetCut, Empty::Omit),
                    member("message", &TriageRow::Message),
                    member("path_prefix", &TriageRow::PathPrefix),
                    member("count", &TriageRow::Count),
                    member("error", &TriageRow::Error),
                    member("blocked", &TriageRow::Blocked),
                    member("detected", &TriageRow::Detected),
                    member("first_seen", &TriageRow::FirstSeen),
                    member("last_seen", &TriageRow::LastSeen),
                    member("samples", &TriageRow::Samples, Empty::Null)};
}

// The row key of `k`: the first 16 hex digits of the SHA-256 digest of its
// four parts, each cut before any zero byte and followed by one.
std::string triageRowKey(const TriageKey& k);

class TriageTable {
 public:
  // Requests a row keeps as samples, and bytes kept of each text.
  static constexpr size_t kSamples = 3;
  static constexpr size_t kTextBytes = 256;

  // An empty table of at most `rows` rows (at least one).
  explicit TriageTable(size_t rows);

  // Counts one match in its row, made (or taking the smallest row's place) when new.
  void add(const TriageHit& h);

  // The row named `key` (its Key), or null.
  const TriageRow* find(std::string_view key) const;
  // Every row, in no particular order.
  const std::vector<TriageRow>& rows() const { return *rows_; }
  size_t capacity() const { return capacity_; }
  // Rows that gave their place to a new row since the table was made.
  uint64_t replaced() const { return replaced_; }

 private:
  // Hash and equality of row indices by their rows' key parts, also taking
  // the key parts themselves: the index keeps no copy of them.
  struct RowHash {
    using is_transparent = void;
    const std::vector<TriageRow>* rows;
    size_t operator()(uint32_t row) const;
    size_t operator()(const TriageKey& k) const;
  };
  struct RowEq {
    using is_transparent = void;
    const std::vector<TriageRow>* rows;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t row, const TriageKey& k) const;
    bool operator()(const TriageKey& k, uint32_t row) const { return (*this)(row, k); }
  };

  // A row in the min-heap, with a copy of its count: ordering the heap
  // reads no row.
  struct HeapEntry {
    uint64_t count;
    uint32_t row;
  };

  void siftUp(size_t pos);
  void siftDown(size_t pos);
  void place(size_t pos, HeapEntry e);

  size_t capacity_;
  // On the heap, so that the index's functions still find it when the table moves.
  std::unique_ptr<std::vector<TriageRow>> rows_;
  absl::flat_hash_set<uint32_t, RowHash, RowEq> byKey_;  // indices in rows_ by their key parts
  std::vector<HeapEntry> heap_;  // every row, a min-heap by count
  std::vector<uint32_t> where_;  // index in heap_ of each row
  uint64_t replaced_ = 0;
};

}  // namespace qv
