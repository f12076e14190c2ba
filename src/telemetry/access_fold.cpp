// The access part's fold: everything that depends only on the event was
// derived before the store's lock (PreparedAccess, and the geo lookup), so
// under it the fold only counts.
#include <string>
#include <type_traits>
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

// The series key of the overflow series whose other key parts are `b` and `c`.
std::string_view overflowKey(std::string_view b, std::string_view c) {
  thread_local std::string key;
  key.assign(kOverflowLabel);
  key.push_back(kSeriesKeySep);
  key.append(b);
  key.push_back(kSeriesKeySep);
  key.append(c);
  return key;
}

// The event's series in family `f` (key slot `key`, whose parts are the
// slots `first`, `b` and `c`), made by `make(first part)` when new. A family
// that admits no further first part gives the series of kOverflowLabel with
// the same other parts, and `admitted` false.
template <typename V, typename Make>
V& seriesOf(SeriesFamily<V>& f, const PreparedAccess& p, P::Slot key, P::Slot first, P::Slot b, P::Slot c,
            bool& admitted, Make make) {
  admitted = true;
  std::string_view k = p.view(key);
  auto it = f.series.find(k, p.hash(key));
  if (it != f.series.end()) [[likely]] return it->second;
  std::string_view firstPart = p.view(first);
  if (!f.firsts.admit(firstPart, p.hash(first))) [[unlikely]] {
    admitted = false;
    firstPart = kOverflowLabel;
    k = overflowKey(p.view(b), p.view(c));
    it = f.series.find(k);
    if (it != f.series.end()) return it->second;
  }
  return f.series.emplace(InlineKey(k), make(firstPart)).first->second;
}

// Adds the event to its series of one HTTP family, whose first key part is
// `first`; false when it went to the overflow series.
bool addTo(SeriesFamily<HTTPSeries>& f, const AccessEvent& ev, const PreparedAccess& p, P::Slot key, P::Slot first) {
  bool admitted;
  HTTPSeries& s = seriesOf(f, p, key, first, P::kMethod, P::kClass, admitted, [&](std::string_view firstPart) {
    HTTPSeries n;
    n.ServerName = std::string(firstPart);
    n.Method = std::string(p.view(P::kMethod));
    n.StatusClass = std::string(p.view(P::kClass));
    n.RequestTime = newHistogram();
    return n;
  });
  s.Requests += 1;
  addSat(s.BytesSent, ev.BytesSent);
  addSat(s.BodyBytesSent, ev.BodyBytesSent);
  addSat(s.RequestLength, ev.RequestLength);
  observe(s.RequestTime, ev.RequestTime);
  return admitted;
}

// Adds the event to its upstream series; false when it went to the overflow series.
bool addTo(SeriesFamily<UpstreamSeries>& f, const AccessEvent&, const PreparedAccess& p, P::Slot key) {
  bool admitted;
  UpstreamSeries& u =
      seriesOf(f, p, key, P::kUpstreamAddr, P::kUpstreamStatus, P::kClass, admitted, [&](std::string_view firstPart) {
        UpstreamSeries n;
        n.UpstreamAddr.assign(firstPart);
        n.UpstreamStatus.assign(p.view(P::kUpstreamStatus));
        n.StatusClass.assign(p.view(P::kClass));
        n.UpstreamResponseTime = newHistogram();
        return n;
      });
  u.Requests += 1;
  if (const auto time = p.upstreamResponseTime()) observe(u.UpstreamResponseTime, *time);
  return admitted;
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

void AccessStore::count(CountMap& m, const PreparedAccess& p, P::Slot label) {
  if (!addCountBounded(m, p.view(label), p.hash(label), labelLimit_)) [[unlikely]] overflowed(m);
}

__attribute__((noinline)) void AccessStore::overflowed(const CountMap& m) {
  overflows_.count(breakdownName(summary_, m));
}

template <typename V>
__attribute__((noinline)) void AccessStore::overflowed(const SeriesFamily<V>& f) {
  overflows_.count(f.name);
}

void AccessStore::foldEvent(const AccessEvent& ev, PreparedAccess& p, Time t) {
  status_.Events += 1;
  status_.LastEventAt = t;
  status_.LastError.clear();

  AccessSummary& s = summary_;
  s.TotalEvents += 1;
  count(s.ByStatus, p, P::kStatus);
  count(s.ByStatusClass, p, P::kClass);
  count(s.ByMethod, p, P::kMethod);
  count(s.ByScheme, p, P::kScheme);
  count(s.ByProtocol, p, P::kProtocol);
  count(s.ByTLSProtocol, p, P::kTLSProtocol);
  count(s.ByTLSCipher, p, P::kTLSCipher);
  count(s.ByTLSReused, p, P::kTLSReused);
  count(s.ByServerPort, p, P::kServerPort);
  count(s.ByPolicy, p, P::kPolicy);
  count(s.ByUpstreamName, p, P::kUpstreamName);
  count(s.BySite, p, P::kSite);
  // Geo counts: country and network always, ASN and region unless unknown
  // (the rule the WAF part counts by).
  count(s.ByCountry, p, P::kCountry);
  count(s.ByNetwork, p, P::kNetwork);
  if (p.view(P::kASN) != "unknown") count(s.ByASN, p, P::kASN);
  if (p.view(P::kRegion) != "unknown") count(s.ByRegion, p, P::kRegion);
  if (ev.Status >= 400) s.ErrorEvents += 1;
  if (ev.Status == 403) s.BlockedByWAF += 1;
  if (p.view(P::kCacheStatus) != "none") count(s.ByCacheStatus, p, P::kCacheStatus);
  if (p.view(P::kUpstreamStatus) != "none") count(s.ByUpstreamStatus, p, P::kUpstreamStatus);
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
  forEachGrowingTable(p, [&](auto& table, P::Slot key, auto... first) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(table)>, CountMap>) {
      count(table, p, key);
    } else if (!addTo(table, ev, p, key, first...)) [[unlikely]] {
      overflowed(table);
    }
  });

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
