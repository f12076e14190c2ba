#include "telemetry/triage_table.h"

#include <algorithm>
#include <utility>

#include "base/sha256.h"
#include "base/text_cut.h"

namespace qv {

namespace {

// The four key parts, each followed by a zero byte (no part holds one
// that could shift the others: a zero byte ends the part it is in).
std::string_view joinedParts(const TriageKey& k) {
  thread_local std::string joined;
  joined.clear();
  for (std::string_view part : {k.ruleID, k.site, k.location, k.target}) {
    joined.append(part.substr(0, part.find('\0')));
    joined.push_back('\0');
  }
  return joined;
}

std::string kept(std::string_view s) { return std::string(utf8Prefix(s, TriageTable::kTextBytes)); }

// The length of the longest common start of `a` and `b`.
size_t commonStart(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(ia - a.begin());
}

}  // namespace

std::string triageRowKey(const TriageKey& k) { return sha256Hex(joinedParts(k)).substr(0, 16); }

TriageTable::TriageTable(size_t rows) : capacity_(std::max<size_t>(rows, 1)) {}

void TriageTable::add(const TriageHit& h) {
  // Rows are keyed by the parts as kept: parts that agree in their kept
  // start share a row.
  const TriageKey k{utf8Prefix(h.key.ruleID, kTextBytes), utf8Prefix(h.key.site, kTextBytes),
                    utf8Prefix(h.key.location, kTextBytes), utf8Prefix(h.key.target, kTextBytes)};
  const std::string_view parts = joinedParts(k);
  uint32_t idx;
  bool appended = false;
  if (auto it = byParts_.find(parts); it != byParts_.end()) {
    idx = it->second;
  } else {
    uint64_t start = 0;
    if (rows_.size() < capacity_) {
      idx = static_cast<uint32_t>(rows_.size());
      rows_.emplace_back();
      where_.push_back(static_cast<uint32_t>(heap_.size()));
      heap_.push_back(idx);
      appended = true;
    } else {
      // The smallest row gives its place; the new row starts from its count.
      idx = heap_.front();
      TriageRow& old = rows_[idx];
      start = old.Count;
      byParts_.erase(joinedParts({old.RuleID, old.Site, old.Location, old.Target}));
      replaced_ += 1;
    }
    TriageRow& r = rows_[idx];
    r = TriageRow{};
    r.Key = triageRowKey(k);
    r.RuleID = std::string(k.ruleID);
    r.Site = std::string(k.site);
    r.Server = kept(h.server);
    r.Location = std::string(k.location);
    r.Target = std::string(k.target);
    r.Message = kept(h.message);
    r.PathPrefix = kept(h.path);
    r.Count = start;
    r.Error = start;
    r.FirstSeen = h.at;
    byParts_.emplace(std::string(joinedParts(k)), idx);
  }
  TriageRow& r = rows_[idx];
  r.Count += 1;
  if (h.targetCut || k.target.size() < h.key.target.size()) r.TargetCut = true;
  (h.blocked ? r.Blocked : r.Detected) += 1;
  r.LastSeen = std::max(r.LastSeen, h.at);
  if (r.Count > r.Error + 1) r.PathPrefix.resize(commonStart(r.PathPrefix, h.path));
  if (r.Samples.size() < kSamples) {
    r.Samples.push_back({kept(h.requestID), kept(h.uri), h.status, h.requestTime});
  }
  // A count only grows: an existing row moves down the min-heap; a row just
  // appended at its end, with the smallest possible count, moves up.
  if (appended) {
    siftUp(where_[idx]);
  } else {
    siftDown(where_[idx]);
  }
}

const TriageRow* TriageTable::find(std::string_view key) const {
  for (const TriageRow& r : rows_) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

void TriageTable::place(size_t pos, uint32_t row) {
  heap_[pos] = row;
  where_[row] = static_cast<uint32_t>(pos);
}

void TriageTable::siftUp(size_t pos) {
  const uint32_t row = heap_[pos];
  const uint64_t count = rows_[row].Count;
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (rows_[heap_[parent]].Count <= count) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, row);
}

void TriageTable::siftDown(size_t pos) {
  const uint32_t row = heap_[pos];
  const uint64_t count = rows_[row].Count;
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && rows_[heap_[child + 1]].Count < rows_[heap_[child]].Count) ++child;
    if (rows_[heap_[child]].Count >= count) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, row);
}

}  // namespace qv
