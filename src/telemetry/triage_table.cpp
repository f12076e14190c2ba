#include "telemetry/triage_table.h"

#include <algorithm>
#include <utility>

#include "base/sha256.h"
#include "base/string_hash.h"
#include "base/text_cut.h"

namespace qv {

namespace {

// `s` up to its first zero byte (the row key ends each part with one).
std::string_view beforeZero(std::string_view s) { return s.substr(0, s.find('\0')); }

// A key part as rows keep it: its first kTextBytes bytes, up to any zero byte.
std::string_view keyPart(std::string_view s) { return beforeZero(utf8Prefix(s, TriageTable::kTextBytes)); }

TriageKey keptKey(const TriageKey& k) {
  return {keyPart(k.ruleID), keyPart(k.site), keyPart(k.location), keyPart(k.target)};
}

TriageKey keyOf(const TriageRow& r) { return {r.RuleID, r.Site, r.Location, r.Target}; }

size_t hashKey(const TriageKey& k) {
  uint64_t h = hashText(k.ruleID);
  for (std::string_view part : {k.site, k.location, k.target}) h = strhash::mix(h ^ hashText(part), strhash::kMul1);
  return h;
}

std::string kept(std::string_view s) { return std::string(utf8Prefix(s, TriageTable::kTextBytes)); }

// The length of the longest common start of `a` and `b`.
size_t commonStart(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(ia - a.begin());
}

}  // namespace

std::string triageRowKey(const TriageKey& k) {
  std::string joined;
  for (std::string_view part : {k.ruleID, k.site, k.location, k.target}) {
    joined.append(beforeZero(part));
    joined.push_back('\0');
  }
  return sha256Hex(joined).substr(0, 16);
}

size_t TriageTable::RowHash::operator()(uint32_t row) const { return hashKey(keyOf((*rows)[row])); }
size_t TriageTable::RowHash::operator()(const TriageKey& k) const { return hashKey(k); }

bool TriageTable::RowEq::operator()(uint32_t row, const TriageKey& k) const {
  const TriageRow& r = (*rows)[row];
  return r.RuleID == k.ruleID && r.Site == k.site && r.Location == k.location && r.Target == k.target;
}

TriageTable::TriageTable(size_t rows)
    : capacity_(std::max<size_t>(rows, 1)),
      rows_(std::make_unique<std::vector<TriageRow>>()),
      byKey_(0, RowHash{rows_.get()}, RowEq{rows_.get()}) {}

void TriageTable::add(const TriageHit& h) {
  // Rows are keyed by the parts as kept: parts that agree in their kept
  // start share a row.
  std::vector<TriageRow>& rows = *rows_;
  const TriageKey k = keptKey(h.key);
  uint32_t idx;
  bool appended = false;
  if (auto it = byKey_.find(k); it != byKey_.end()) {
    idx = *it;
  } else {
    uint64_t start = 0;
    if (rows.size() < capacity_) {
      idx = static_cast<uint32_t>(rows.size());
      rows.emplace_back();
      where_.push_back(static_cast<uint32_t>(heap_.size()));
      heap_.push_back({0, idx});
      appended = true;
    } else {
      // The smallest row gives its place; the new row starts from its count.
      idx = heap_.front().row;
      start = rows[idx].Count;
      byKey_.erase(idx);
      replaced_ += 1;
    }
    TriageRow& r = rows[idx];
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
    byKey_.insert(idx);
  }
  TriageRow& r = rows[idx];
  r.Count += 1;
  if (h.targetCut || h.key.target.size() > kTextBytes) r.TargetCut = true;
  (h.blocked ? r.Blocked : r.Detected) += 1;
  r.LastSeen = std::max(r.LastSeen, h.at);
  if (r.Count > r.Error + 1) r.PathPrefix.resize(commonStart(r.PathPrefix, h.path));
  if (r.Samples.size() < kSamples) {
    r.Samples.push_back({kept(h.requestID), kept(h.uri), h.status, h.requestTime});
  }
  // A count only grows: an existing row moves down the min-heap; a row just
  // appended at its end, with the smallest possible count, moves up.
  heap_[where_[idx]].count = r.Count;
  if (appended) {
    siftUp(where_[idx]);
  } else {
    siftDown(where_[idx]);
  }
}

const TriageRow* TriageTable::find(std::string_view key) const {
  for (const TriageRow& r : *rows_) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

void TriageTable::place(size_t pos, HeapEntry e) {
  heap_[pos] = e;
  where_[e.row] = static_cast<uint32_t>(pos);
}

void TriageTable::siftUp(size_t pos) {
  const HeapEntry e = heap_[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (heap_[parent].count <= e.count) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, e);
}

void TriageTable::siftDown(size_t pos) {
  const HeapEntry e = heap_[pos];
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && heap_[child + 1].count < heap_[child].count) ++child;
    if (heap_[child].count >= e.count) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, e);
}

}  // namespace qv
