// Any access or audit line that parses is recorded into one long-lived store
// (access lines by turns one by one and through the access tailer's
// batcher); the status document, the metrics snapshot and the top lists
// must always stay encodable and keep their invariants. The store's label
// bounds are small, so the maps soon reach them: no map holds more than its
// bound and "__other__", and no event goes uncounted.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "config/config.h"
#include "ingest/access_event.h"
#include "ingest/waf_budget.h"
#include "ingest/waf_event.h"
#include "pipeline/access_batcher.h"
#include "telemetry/state.h"

namespace {

constexpr int64_t kMaxLabels = 8;
constexpr int64_t kMaxSeries = 4;

// A store whose resolver answers from the address text alone (lookups off)
// through a cache small enough to turn over, with small label bounds.
qv::State& store() {
  static std::shared_ptr<qv::State> st = [] {
    qv::Config cfg = qv::DefaultConfig();
    cfg.GeoIPEnabled = false;
    cfg.GeoIPCacheSize = 16;
    cfg.MaxLabelValues = kMaxLabels;
    cfg.MaxSeriesValues = kMaxSeries;
    return qv::NewState(cfg);
  }();
  return *st;
}

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t sum(const qv::CountMap& m) {
  uint64_t n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

// Every breakdown map of a summary holds at most the bound and "__other__".
template <typename Summary>
void checkBounded(const Summary& s) {
  std::apply(
      [&](const auto&... member) {
        auto one = [&](const auto& mem) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(s.*mem.ptr)>, qv::CountMap>)
            check((s.*mem.ptr).size() <= static_cast<size_t>(kMaxLabels) + 1);
        };
        (one(member), ...);
      },
      jsonMembers(static_cast<const Summary*>(nullptr)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  qv::State& st = store();
  if (size % 2 == 1) {
    // Batches of two lines, the second of each pair flushed with the rest.
    static qv::AccessBatcher batcher(st, 2);
    if (qv::Error err = qv::ParseAccessLineInto(line, "", batcher.next()); !err.ok()) {
      batcher.addError(std::move(err));
    } else {
      batcher.addEvent();
    }
    if (batcher.pending() > 0 && size % 4 == 1) batcher.flush();
  } else if (auto [ev, err] = qv::ParseAccessLine(line, ""); err.ok()) {
    st.RecordAccess(std::move(ev));
  } else {
    st.RecordAccessParseError(err);
  }
  if (auto [ev, err] = qv::ParseWAFAuditLine(line); err.ok()) {
    st.RecordWAFEvent(std::move(ev));
  } else {
    st.RecordAuditParseError(err);
  }
  qv::StatusResponse doc = st.Snapshot("v", "b", qv::DefaultConfig());
  check(!qv::json::encode(doc).empty());
  check(doc.WAF.BlockedEvents + doc.WAF.DetectedEvents == doc.WAF.TotalEvents);
  check(doc.HTTP.RequestTime.Buckets.get("+Inf") == doc.HTTP.RequestTime.Count);
  check(doc.HTTP.UpstreamTime.Buckets.get("+Inf") == doc.HTTP.UpstreamTime.Count);
  check(doc.Geo.Lookups == doc.Geo.CacheHits + doc.Geo.CacheMisses);
  // The /metrics render fills the previous render's snapshot again.
  static qv::MetricsSnapshot reused;
  st.MetricsInto(reused);
  qv::MetricsSnapshot m = st.Metrics();
  check(reused == m);
  for (const auto& u : m.UpstreamSeries) {
    check(u.UpstreamResponseTime.Buckets.get("+Inf") == u.UpstreamResponseTime.Count);
    check(!qv::json::encodeCompact(u).empty());
  }
  for (const auto& s : st.AccessEvents(5, "", "", "")) check(!qv::json::encodeCompact(s).empty());
  for (const auto& e : st.WAFEvents(5, "", "", "")) {
    check(!qv::json::encodeCompact(e).empty());
    check(qv::wafEventBytes(e) <= static_cast<size_t>(qv::DefaultConfig().WAFMaxEventBytes));
  }
  check(st.TopHTTP("host", 5).size() <= 5);
  // The bounds: small maps, every event counted once in each breakdown and series family.
  checkBounded(m.HTTP);
  checkBounded(m.WAF);
  check(sum(m.HTTP.ByHost) == m.HTTP.TotalEvents);
  check(sum(m.HTTP.ByServer) == m.HTTP.TotalEvents);
  check(sum(m.HTTP.ByStatusClass) == m.HTTP.TotalEvents);
  for (const auto* family : {&m.HTTPSeries, &m.LocationSeries, &m.PolicySeries}) {
    std::set<std::string> firsts;
    uint64_t requests = 0, observed = 0;
    for (const auto& s : *family) {
      firsts.insert(s.ServerName);
      requests += s.Requests;
      observed += s.RequestTime.Count;
    }
    check(firsts.size() <= static_cast<size_t>(kMaxSeries) + 1);
    check(requests == m.HTTP.TotalEvents);
    check(observed == m.HTTP.RequestTime.Count);
  }
  for (const auto& o : m.Overflows) {
    if (o.Breakdown == "by_host") check(o.Events <= qv::countOf(m.HTTP.ByHost, qv::kOverflowLabel));
  }
  return 0;
}
