/*
 * Turns WAF events and access lines, arriving in either order, into rows counted in a TriageTable.
 * TriageEvent::derive first reduces a WAF event to its matches; noteWAF then counts it against a
 * waiting access line or queues a copy, which noteAccess or the end of its wait counts later. Both
 * queues are deques addressed by sequence number: an entry sits at its own number minus that of
 * the front entry, so popping the front must also raise the first number. Both note methods call
 * expire before they look for a partner.
 */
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

// Gives a view into `uri`, always its start: "/a?b#c" gives "/a", and a URI with neither mark is
// returned whole.
std::string_view pathOf(std::string_view uri) {
  const auto end = std::find_if(uri.begin(), uri.end(), [](char c) { return c == '?' || c == '#'; });
  return uri.substr(0, static_cast<size_t>(end - uri.begin()));
}

}  // namespace

// The id must be hashed with the same hashText as in noteAccess, since the join compares only
// these codes. When a rule and target repeat, the first message's text is the one kept.
void TriageEvent::derive(const WAFEvent& ev) {
  idHash_ = hashText(ev.ID);
  id_ = ev.ID;
  host_ = ev.Host;
  uri_ = ev.URI;
  path_ = pathOf(uri_);
  blocked_ = ev.Action == "blocked";
  matches_.clear();
  omitted_ = 0;
  for (const RuleMessage& m : ev.Messages) {
    if (m.RuleID.empty() || isScoreRule(m.RuleID)) continue;
    const bool seen = std::any_of(matches_.begin(), matches_.end(),
                                  [&](const Match& x) { return x.ruleID == m.RuleID && x.target == m.Target; });
    if (seen) continue;
    // Tested after the repeat check, so a repeat of a kept match is not counted as omitted. A new
    // pair past the limit is not remembered: found in two messages, it adds 2 to omitted_.
    if (matches_.size() == kMaxMatches) {
      omitted_ += 1;
      continue;
    }
    matches_.push_back({m.RuleID, m.Target, m.Message});
  }
}

// Must cover every text that copyInto keeps, or its reserve falls short and a reallocation leaves
// the earlier views dangling. path_ is left out because it lies within uri_.
size_t TriageEvent::textBytes() const {
  size_t n = id_.size() + host_.size() + uri_.size();
  for (const Match& m : matches_) n += m.ruleID.size() + m.target.size() + m.message.size();
  return n;
}

void TriageEvent::copyInto(TriageEvent& to, std::vector<char>& text) const {
  text.clear();
  text.reserve(textBytes());  // no reallocation below: the views stay valid
  auto keep = [&](std::string_view s) {
    const size_t at = text.size();
    text.insert(text.end(), s.begin(), s.end());
    return std::string_view(text.data() + at, s.size());
  };
  to.idHash_ = idHash_;
  to.id_ = keep(id_);
  to.host_ = keep(host_);
  to.uri_ = keep(uri_);
  // The path is the start of the URI, so its length alone places it in the copied text: for
  // "/a?x=1" it is the first 2 bytes.
  to.path_ = to.uri_.substr(0, path_.size());
  to.blocked_ = blocked_;
  to.matches_.clear();
  for (const Match& m : matches_) to.matches_.push_back({keep(m.ruleID), keep(m.target), keep(m.message)});
  to.omitted_ = omitted_;
}

WAFTriage::WAFTriage(size_t rows) : table_(rows) {}

// Returns an index because zones_ may move its entries as it grows. Zones are not removed, so the
// index held by a waiting access line stays valid.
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
    // The overflow zone is not entered in zoneIndex_, so zones_ can reach kMaxZones + 1 = 4097
    // entries.
    overflowZone_ = static_cast<uint32_t>(zones_.size() - 1);
  }
  return overflowZone_;
}

const WAFTriage::AccessEntry* WAFTriage::accessOf(uint64_t idHash) {
  // Only lines still waiting and not yet indexed are added below. With accessFirstSeq_ 10, five
  // lines waiting and indexedSeq_ 12, `end` is 15 and the loop adds 12 to 14.
  const uint64_t end = accessFirstSeq_ + access_.size();
  accessIndex_.dropBefore(accessFirstSeq_);
  // An earlier line of the same id, or one that left the window, gives its slot.
  for (uint64_t seq = std::max(indexedSeq_, accessFirstSeq_); seq < end; ++seq) {
    const uint64_t h = access_[seq - accessFirstSeq_].idHash;
    accessIndex_.add(seq, h, [&](uint64_t earlier) {
      return earlier < accessFirstSeq_ || access_[earlier - accessFirstSeq_].idHash == h;
    });
  }
  indexedSeq_ = end;
  const uint64_t seq = accessIndex_.find(idHash, accessFirstSeq_,
                                         [&](uint64_t s) { return access_[s - accessFirstSeq_].idHash == idHash; });
  return seq == UINT64_MAX ? nullptr : &access_[seq - accessFirstSeq_];
}

void WAFTriage::noteAccess(std::string_view requestID, const AccessZone& zone, Time t) {
  if (requestID.empty()) return;
  const uint64_t idHash = hashText(requestID);
  expire(t);
  AccessEntry entry{idHash, t.unixNano(), zoneOf(zone), zone.status, zone.requestTime};
  if (!pendingByID_.empty()) {
    if (auto it = pendingByID_.find(idHash); it != pendingByID_.end()) {
      Pending& p = pending_[it->second - pendingFirstSeq_];
      count(p.stored.event, &entry, t);
      // The entry stays in the queue until it reaches the front, because removing it here would
      // shift the positions of those behind it. Until then it still takes up its place and bytes
      // in the limits.
      p.done = true;
      pendingLive_ -= 1;
      pendingByID_.erase(it);
      return;
    }
  }
  if (access_.size() >= kWindowIDs) dropOldestAccess();
  access_.push_back(entry);
}

void WAFTriage::noteWAF(const TriageEvent& e, Time t) {
  expire(t);
  // Without an id no access line can match, so waiting would gain nothing.
  if (e.id_.empty()) {
    count(e, nullptr, t);
    return;
  }
  if (const AccessEntry* a = accessOf(e.idHash_)) {
    count(e, a, t);
    return;
  }
  const size_t bytes = sizeof(Pending) + e.textBytes() + e.matches_.size() * sizeof(TriageEvent::Match);
  // The empty test ends the loop when a single event is larger than kPendingBytes; that event is
  // then queued alone.
  while (!pending_.empty() && (pending_.size() >= kWindowIDs || pendingBytes_ + bytes > kPendingBytes)) {
    dropOldestPending(t);
  }
  Stored stored;
  if (!spare_.empty()) {
    stored = std::move(spare_.back());
    spare_.pop_back();
  }
  e.copyInto(stored.event, stored.text);
  // Moving `stored` hands over the vector's buffer without copying it, so the event's views into
  // the text stay valid.
  pending_.push_back({e.idHash_, t.unixNano(), false, bytes, std::move(stored)});
  pendingBytes_ += bytes;
  pendingLive_ += 1;
  // A second waiting event with the same id takes over the index entry; the earlier one can no
  // longer be joined and is counted unjoined when it is dropped.
  pendingByID_[pending_.back().idHash] = pendingFirstSeq_ + pending_.size() - 1;
}

void WAFTriage::expire(Time t) {
  // At t = 100 s the limit is 70 s: an entry noted at exactly 70 s stays, an older one goes.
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
    count(p.stored.event, nullptr, t);
    pendingLive_ -= 1;
    // The index may already name a later event with the same id, whose entry must survive this
    // drop.
    if (auto it = pendingByID_.find(p.idHash); it != pendingByID_.end() && it->second == pendingFirstSeq_) {
      pendingByID_.erase(it);
    }
  }
  pendingBytes_ -= p.bytes;
  // Comes after count, which reads the texts held in this storage.
  if (spare_.size() < kSpareEvents) spare_.push_back(std::move(p.stored));
  pending_.pop_front();
  pendingFirstSeq_ += 1;
}

// `t` is the time of counting, so an event that waited is stamped with the time its wait ended.
void WAFTriage::count(const TriageEvent& e, const AccessEntry* a, Time t) {
  (a ? joined_ : unjoined_) += 1;
  omitted_ += e.omitted_;
  const Zone* z = a ? &zones_[a->zone] : nullptr;
  // Joined: the site, else the server, names the row; unjoined: the host.
  std::string_view site = e.host_, server = e.host_, location;
  if (z) {
    server = z->server;
    // An empty or "-" site falls back to the server: site "-" on server "shop" gives rows under
    // "shop".
    site = !z->site.empty() && z->site != "-" ? std::string_view(z->site) : server;
    location = z->location;
  }
  for (const TriageEvent::Match& m : e.matches_) {
    TriageHit h;
    h.key = {m.ruleID, site, location, m.target};
    h.server = server;
    h.message = m.message;
    h.path = e.path_;
    h.requestID = e.id_;
    h.uri = e.uri_;
    h.status = a ? a->status : 0;
    h.requestTime = a ? a->requestTime : 0;
    h.blocked = e.blocked_;
    h.at = t;
    table_.add(h);
  }
}

// Joined, Unjoined and Pending together equal the WAF events noted, since each event is in exactly
// one of these states.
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
