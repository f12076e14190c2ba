#include "telemetry/waf_triage.h"

#include <algorithm>
#include <utility>

#include "base/string_hash.h"
#include "telemetry/label_bound.h"

namespace qv {

namespace {

constexpr int64_t kNanos = 1000000000;
// Events whose storage is kept for reuse once they no longer wait.
constexpr size_t kSpareEvents = 16;

// True for the rules that sum the others' anomaly scores: their own match
// says nothing about which request part to exclude.
bool isScoreRule(std::string_view ruleID) { return categoryFromRuleID(ruleID) == "anomaly"; }

std::string_view pathOf(std::string_view uri) { return uri.substr(0, uri.find_first_of("?#")); }

}  // namespace

void TriageEvent::derive(const WAFEvent& ev) {
  idHash_ = hashText(ev.ID);
  id_.assign(ev.ID);
  host_.assign(ev.Host);
  uri_.assign(ev.URI);
  blocked_ = ev.Action == "blocked";
  used_ = 0;
  omitted_ = 0;
  for (const RuleMessage& m : ev.Messages) {
    if (m.RuleID.empty() || isScoreRule(m.RuleID)) continue;
    const auto seen = std::find_if(matches_.begin(), matches_.begin() + static_cast<ptrdiff_t>(used_),
                                   [&](const Match& x) { return x.ruleID == m.RuleID && x.target == m.Target; });
    if (seen != matches_.begin() + static_cast<ptrdiff_t>(used_)) continue;
    if (used_ == kMaxMatches) {
      omitted_ += 1;
      continue;
    }
    if (used_ == matches_.size()) matches_.emplace_back();
    Match& x = matches_[used_++];
    x.ruleID.assign(m.RuleID);
    x.target.assign(m.Target);
    x.message.assign(m.Message);
  }
}

WAFTriage::WAFTriage(size_t rows) : table_(rows) {}

uint32_t WAFTriage::zoneOf(const AccessZone& z) {
  if (auto it = zoneIndex_.find(z.hash); it != zoneIndex_.end()) {
    const Zone& known = zones_[it->second];
    if (known.server == z.server && known.site == z.site && known.location == z.location && known.route == z.route) {
      return it->second;
    }
    // Two zones with one hash code: the later one shares the overflow zone.
  } else if (zoneIndex_.size() < kMaxZones) {
    zones_.push_back({std::string(z.server), std::string(z.site), std::string(z.location), std::string(z.route)});
    const auto idx = static_cast<uint32_t>(zones_.size() - 1);
    zoneIndex_.emplace(z.hash, idx);
    return idx;
  }
  // Past the bound every new zone is the overflow zone, made once.
  if (overflowZone_ == kNoZone) {
    const std::string other(kOverflowLabel);
    zones_.push_back({other, other, other, other});
    overflowZone_ = static_cast<uint32_t>(zones_.size() - 1);
  }
  return overflowZone_;
}

const WAFTriage::AccessEntry* WAFTriage::accessOf(uint64_t idHash) {
  const uint64_t end = accessFirstSeq_ + access_.size();
  if (accessByID_.size() + (end - indexedSeq_) > 2 * kWindowIDs) {
    // The ids that left the window go: the map is made again from the window.
    accessByID_.clear();
    indexedSeq_ = accessFirstSeq_;
  }
  for (uint64_t seq = std::max(indexedSeq_, accessFirstSeq_); seq < end; ++seq) {
    accessByID_[access_[seq - accessFirstSeq_].idHash] = seq;
  }
  indexedSeq_ = end;
  auto it = accessByID_.find(idHash);
  if (it == accessByID_.end() || it->second < accessFirstSeq_) return nullptr;
  const AccessEntry& e = access_[it->second - accessFirstSeq_];
  return e.idHash == idHash ? &e : nullptr;
}

void WAFTriage::noteAccess(std::string_view requestID, const AccessZone& zone, Time t) {
  if (requestID.empty()) return;
  const uint64_t idHash = hashText(requestID);
  expire(t);
  AccessEntry entry{idHash, t.unixNano(), zoneOf(zone), zone.status, zone.requestTime};
  if (!pendingByID_.empty()) {
    if (auto it = pendingByID_.find(idHash); it != pendingByID_.end()) {
      Pending& p = pending_[it->second - pendingFirstSeq_];
      count(p.event, &entry, t);
      p.done = true;
      pendingLive_ -= 1;
      pendingByID_.erase(it);
      return;
    }
  }
  if (access_.size() >= kWindowIDs) dropOldestAccess();
  access_.push_back(entry);
}

void WAFTriage::noteWAF(TriageEvent& e, Time t) {
  expire(t);
  if (e.id_.empty()) {
    count(e, nullptr, t);
    return;
  }
  if (const AccessEntry* a = accessOf(e.idHash_)) {
    count(e, a, t);
    return;
  }
  size_t bytes = sizeof(Pending) + e.id_.size() + e.host_.size() + e.uri_.size();
  for (size_t i = 0; i < e.used_; ++i) {
    const auto& m = e.matches_[i];
    bytes += sizeof(TriageEvent::Match) + m.ruleID.size() + m.target.size() + m.message.size();
  }
  while (!pending_.empty() && (pending_.size() >= kWindowIDs || pendingBytes_ + bytes > kPendingBytes)) {
    dropOldestPending(t);
  }
  pending_.push_back({e.idHash_, t.unixNano(), false, bytes, std::move(e)});
  if (!spare_.empty()) {
    e = std::move(spare_.back());
    spare_.pop_back();
  }
  pendingBytes_ += bytes;
  pendingLive_ += 1;
  pendingByID_[pending_.back().idHash] = pendingFirstSeq_ + pending_.size() - 1;
}

void WAFTriage::expire(Time t) {
  const int64_t oldest = t.unixNano() - kWindowSeconds * kNanos;
  while (!access_.empty() && access_.front().atNanos < oldest) dropOldestAccess();
  while (!pending_.empty() && pending_.front().atNanos < oldest) dropOldestPending(t);
}

void WAFTriage::dropOldestAccess() {
  access_.pop_front();
  accessFirstSeq_ += 1;
}

void WAFTriage::dropOldestPending(Time t) {
  Pending& p = pending_.front();
  if (!p.done) {
    count(p.event, nullptr, t);
    pendingLive_ -= 1;
    if (auto it = pendingByID_.find(p.idHash); it != pendingByID_.end() && it->second == pendingFirstSeq_) {
      pendingByID_.erase(it);
    }
  }
  pendingBytes_ -= p.bytes;
  if (spare_.size() < kSpareEvents) spare_.push_back(std::move(p.event));
  pending_.pop_front();
  pendingFirstSeq_ += 1;
}

void WAFTriage::count(const TriageEvent& e, const AccessEntry* a, Time t) {
  (a ? joined_ : unjoined_) += 1;
  omitted_ += e.omitted_;
  const Zone* z = a ? &zones_[a->zone] : nullptr;
  // Joined: the site, else the server, names the row; unjoined: the host.
  std::string_view site = e.host_, server = e.host_, location;
  if (z) {
    server = z->server;
    site = !z->site.empty() && z->site != "-" ? std::string_view(z->site) : server;
    location = z->location;
  }
  for (size_t i = 0; i < e.used_; ++i) {
    const auto& m = e.matches_[i];
    TriageHit h;
    h.key = {m.ruleID, site, location, m.target};
    h.server = server;
    h.message = m.message;
    h.path = pathOf(e.uri_);
    h.requestID = e.id_;
    h.uri = e.uri_;
    h.status = a ? a->status : 0;
    h.requestTime = a ? a->requestTime : 0;
    h.blocked = e.blocked_;
    h.at = t;
    table_.add(h);
  }
}

TriageCounts WAFTriage::counts() const {
  TriageCounts c;
  c.Joined = joined_;
  c.Unjoined = unjoined_;
  c.Pending = pendingLive_;
  c.MatchesOmitted = omitted_;
  c.RowsReplaced = table_.replaced();
  c.Rows = table_.rows().size();
  c.Capacity = table_.capacity();
  c.WindowIDs = kWindowIDs;
  c.WindowSeconds = kWindowSeconds;
  return c;
}

}  // namespace qv
