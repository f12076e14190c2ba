// The access part's fold: everything that depends only on the event was
// derived before the store's lock (PreparedAccess, and the geo lookup), so
// under it the fold only counts.
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/text_cut.h"
#include "telemetry/access_store.h"

namespace qv {

namespace {

using P = PreparedAccess;

// Adds without wrapping past the largest value.
inline void addSat(uint64_t& sum, int64_t v) {
  uint64_t r;
  if (__builtin_add_overflow(sum, static_cast<uint64_t>(nonNeg64(v)), &r)) r = UINT64_MAX;
  sum = r;
}

// Counts one prepared label.
void addTo(CountMap& m, const AccessEvent&, const PreparedAccess& p, P::Slot label) {
  const std::string_view text = p.view(label);
  auto it = m.find(text, p.hash(label));
  if (it == m.end()) {
    m.emplace(std::string(text), 1);
  } else {
    it->second += 1;
  }
}

// Adds the event to its series of one HTTP family, whose first key part is `first`.
void addTo(HTTPSeriesMap& m, const AccessEvent& ev, const PreparedAccess& p, P::Slot key, P::Slot first) {
  const std::string_view k = p.view(key);
  auto it = m.find(k, p.hash(key));
  if (it == m.end()) {
    HTTPSeries s;
    s.ServerName = std::string(p.view(first));
    s.Method = std::string(p.view(P::kMethod));
    s.StatusClass = std::string(p.view(P::kClass));
    s.RequestTime = newHistogram();
    it = m.emplace(InlineKey(k), std::move(s)).first;
  }
  HTTPSeries& s = it->second;
  s.Requests += 1;
  addSat(s.BytesSent, ev.BytesSent);
  addSat(s.BodyBytesSent, ev.BodyBytesSent);
  addSat(s.RequestLength, ev.RequestLength);
  observe(s.RequestTime, ev.RequestTime);
}

// Adds the event to its upstream series.
void addTo(UpstreamSeriesMap& m, const AccessEvent&, const PreparedAccess& p, P::Slot key) {
  const std::string_view k = p.view(key);
  auto it = m.find(k, p.hash(key));
  if (it == m.end()) {
    UpstreamSeries u;
    u.UpstreamAddr.assign(p.view(P::kUpstreamAddr));
    u.UpstreamStatus.assign(p.view(P::kUpstreamStatus));
    u.StatusClass.assign(p.view(P::kClass));
    u.UpstreamResponseTime = newHistogram();
    it = m.emplace(InlineKey(k), std::move(u)).first;
  }
  it->second.Requests += 1;
  if (const auto time = p.upstreamResponseTime()) observe(it->second.UpstreamResponseTime, *time);
}

}  // namespace

template <typename F>
void AccessStore::forEachGrowingTable(const PreparedAccess& p, F&& f) {
  AccessSummary& s = summary_;
  f(s.ByServer, P::kServer);
  f(s.ByHost, P::kHost);
  f(s.ByLocation, P::kLocation);
  f(s.ByRoute, P::kRoute);
  f(httpSeries_, P::kHTTPKey, P::kServer);
  f(locationSeries_, P::kLocationKey, P::kLocation);
  f(policySeries_, P::kPolicyKey, P::kPolicy);
  if (p.hasUpstream_) f(upstreamSeries_, P::kUpstreamKey);
}

void AccessStore::prefetchFold(const PreparedAccess* next, const PreparedAccess* afterNext) {
  // With thousands of entries, the entries of these tables are seldom in the
  // processor's caches. The fold writes every entry fetched here, and a
  // metrics snapshot may have read it since the last write, so the entries
  // are fetched owned for writing.
  if (next) {
    forEachGrowingTable(*next, [&](const auto& table, P::Slot key, auto...) { table.prefetchForWrite(next->hash(key)); });
  }
  if (afterNext) {
    forEachGrowingTable(*afterNext, [&](const auto& table, P::Slot key, auto...) { table.prefetch(afterNext->hash(key)); });
  }
}

void AccessStore::fold(const AccessEvent& ev, PreparedAccess& p, Time t) {
  // The event's own entries are fetched while its first labels are counted.
  prefetchFold(&p, nullptr);
  foldEvent(ev, p, t);
}

void AccessStore::foldBatch(std::span<const AccessBatchLine> lines, Time t) {
  // The batch's events in order, for fetching ahead.
  thread_local std::vector<const PreparedAccess*> events;
  events.clear();
  for (const auto& l : lines) {
    if (l.event) events.push_back(l.prepared);
  }
  auto eventAt = [&](size_t k) -> const PreparedAccess* { return k < events.size() ? events[k] : nullptr; };
  size_t k = 0;  // position of the next event in `events`
  for (const AccessBatchLine& l : lines) {
    if (!l.event) {
      countParseError(*l.error);
      continue;
    }
    prefetchFold(eventAt(k + 1), eventAt(k + 2));
    foldEvent(*l.event, *l.prepared, t);
    ++k;
  }
}

void AccessStore::foldEvent(const AccessEvent& ev, PreparedAccess& p, Time t) {
  status_.Events += 1;
  status_.LastEventAt = t;
  status_.LastError.clear();

  AccessSummary& s = summary_;
  s.TotalEvents += 1;
  addTo(s.ByStatus, ev, p, P::kStatus);
  addTo(s.ByStatusClass, ev, p, P::kClass);
  addTo(s.ByMethod, ev, p, P::kMethod);
  addTo(s.ByScheme, ev, p, P::kScheme);
  addTo(s.ByProtocol, ev, p, P::kProtocol);
  addTo(s.ByTLSProtocol, ev, p, P::kTLSProtocol);
  addTo(s.ByTLSCipher, ev, p, P::kTLSCipher);
  addTo(s.ByTLSReused, ev, p, P::kTLSReused);
  addTo(s.ByServerPort, ev, p, P::kServerPort);
  addTo(s.ByPolicy, ev, p, P::kPolicy);
  addTo(s.ByUpstreamName, ev, p, P::kUpstreamName);
  addTo(s.BySite, ev, p, P::kSite);
  // Geo counts by the rule of labels::addGeoCounts.
  addTo(s.ByCountry, ev, p, P::kCountry);
  addTo(s.ByNetwork, ev, p, P::kNetwork);
  if (p.view(P::kASN) != "unknown") addTo(s.ByASN, ev, p, P::kASN);
  if (p.view(P::kRegion) != "unknown") addTo(s.ByRegion, ev, p, P::kRegion);
  if (ev.Status >= 400) s.ErrorEvents += 1;
  if (ev.Status == 403) s.BlockedByWAF += 1;
  if (p.view(P::kCacheStatus) != "none") addTo(s.ByCacheStatus, ev, p, P::kCacheStatus);
  if (p.view(P::kUpstreamStatus) != "none") addTo(s.ByUpstreamStatus, ev, p, P::kUpstreamStatus);
  addSat(s.BytesSent, ev.BytesSent);
  addSat(s.BodyBytesSent, ev.BodyBytesSent);
  addSat(s.RequestLength, ev.RequestLength);
  observe(s.RequestTime, ev.RequestTime);
  if (const auto time = p.upstreamResponseTime()) observe(s.UpstreamTime, *time);
  observeCustom(s.RequestLengthHist, sizeBuckets, static_cast<double>(nonNeg64(ev.RequestLength)));
  observeCustom(s.BytesSentHist, sizeBuckets, static_cast<double>(nonNeg64(ev.BytesSent)));
  observeCustom(s.BodyBytesHist, sizeBuckets, static_cast<double>(nonNeg64(ev.BodyBytesSent)));
  s.LastEventAt = t;

  // The counts by server, host, location and route, and every series.
  forEachGrowingTable(p, [&](auto& table, P::Slot key, auto... first) { addTo(table, ev, p, key, first...); });

  // The prepared entry takes the place of the oldest one once the list is
  // full; the oldest one's storage goes back to the caller for reuse.
  // The line's own time text, else the recording time.
  if (const std::string_view ts = ev.TS; !ts.empty()) {
    const std::string_view kept = utf8Prefix(ts, kSampleTimeBytes);
    p.sample_->textBytesOmitted += ts.size() - kept.size();
    p.sample_->texts.add(PackedAccessSample::kTimestamp, kept);
  } else {
    p.sample_->texts.add(PackedAccessSample::kTimestamp, formatRFC3339(t));
  }
  events_.pushExchange(p.sample_);
}

void AccessStore::countParseError(const Error& err) {
  status_.ParseErrors += 1;
  if (!err.ok()) status_.LastError = err.message();
}

}  // namespace qv
