// Folding access-log events into the store.
#include <utility>

#include "telemetry/labels.h"
#include "telemetry/state.h"

namespace qv {

namespace {

// Adds without wrapping past the largest value.
inline void addSat(uint64_t& sum, int64_t v) {
  uint64_t r;
  if (__builtin_add_overflow(sum, static_cast<uint64_t>(nonNeg64(v)), &r)) r = UINT64_MAX;
  sum = r;
}

// Appends the parts of a series key to `buf`, joined by the 0xFF byte.
void seriesKey(std::string& buf, std::string_view a, std::string_view b, std::string_view c) {
  buf.clear();
  buf.append(a);
  buf.push_back(kSeriesKeySep);
  buf.append(b);
  buf.push_back(kSeriesKeySep);
  buf.append(c);
}

}  // namespace

void State::addHTTPSeries(HTTPSeriesMap& m, std::string_view first, std::string_view method,
                          std::string_view statusClass, const AccessEvent& ev) {
  seriesKey(keyBuf, first, method, statusClass);
  auto it = m.find(std::string_view(keyBuf));
  if (it == m.end()) {
    HTTPSeries s;
    s.ServerName = std::string(first);
    s.Method = std::string(method);
    s.StatusClass = std::string(statusClass);
    s.RequestTime = newHistogram();
    it = m.emplace(keyBuf, std::move(s)).first;
  }
  HTTPSeries& s = it->second;
  s.Requests += 1;
  addSat(s.BytesSent, ev.BytesSent);
  addSat(s.BodyBytesSent, ev.BodyBytesSent);
  addSat(s.RequestLength, ev.RequestLength);
  observe(s.RequestTime, ev.RequestTime);
}

void State::RecordAccess(AccessEvent ev) { RecordAccessFrom(ev); }

void State::RecordAccessFrom(AccessEvent& ev) {
  // Everything that depends only on the event is derived before the lock:
  // the geo lookup (may run an external program) and every label. The geo
  // record is swapped into the sample it ends up in, so the storage of the
  // sample it replaces serves the next lookup of this thread.
  thread_local GeoInfo geoInfo;
  std::string_view client = firstNonEmpty({ev.RealIP, ev.RemoteAddr});
  lookupGeoInto(client, geoInfo);
  const labels::GeoLabels geoL = labels::geoLabels(geoInfo);

  const std::string statusText = itoa(ev.Status);
  const std::string klass = statusClass(ev.Status);
  const std::string_view method = labels::methodLabel(ev.Method);
  const std::string_view server = labels::labelOr(firstNonEmpty({ev.ServerName, ev.Host}), "_");
  labels::LabelBuf hostBuf;
  const std::string_view host = labels::hostLabel(ev.Host, hostBuf);
  const std::string_view scheme = labels::schemeLabel(ev.Scheme);
  const std::string_view protocol = labels::protocolLabel(ev.Protocol);
  const std::string tlsProtocol = normalizeTLSProtocol(ev.SSLProtocol);
  const std::string_view tlsCipher = labels::labelOr(ev.SSLCipher, "none");
  const std::string tlsReused = normalizeTLSReused(ev.SSLSessionReused);
  const std::string_view serverPort = labels::labelOr(ev.ServerPort, "unknown");
  const std::string_view location = labels::labelOr(ev.LocationName, "unknown");
  const std::string_view policy = labels::labelOr(ev.PolicyName, "none");
  const std::string_view upstreamName = labels::labelOr(ev.UpstreamName, "none");
  const std::string_view site = labels::labelOr(ev.SiteName, "unknown");
  const std::string_view route = labels::labelOr(ev.RouteName, "unknown");
  const std::string_view cacheStatus = labels::labelOr(ev.UpstreamCacheStatus, "none");
  const std::string_view upstreamStatus = labels::upstreamStatusLabel(ev.UpstreamStatus);

  const std::string_view rawUpstreamAddr = ev.UpstreamAddr;
  const bool hasUpstream = !rawUpstreamAddr.empty() && rawUpstreamAddr != "-";
  const std::string_view upstreamAddr = hasUpstream ? labels::labelOr(rawUpstreamAddr, "none") : std::string_view();
  const auto [upstreamTime, hasUpstreamTime] =
      hasUpstream ? parseNginxTime(ev.UpstreamResponseTime) : std::pair<double, bool>{0, false};

  std::unique_lock lock(mu);
  const Time t = now();

  access.Events += 1;
  access.LastEventAt = t;
  access.LastError.clear();

  AccessSummary& s = accessSummary;
  s.TotalEvents += 1;
  addCount(s.ByStatus, statusText);
  addCount(s.ByStatusClass, klass);
  addCount(s.ByMethod, method);
  addCount(s.ByServer, server);
  addCount(s.ByHost, host);
  addCount(s.ByScheme, scheme);
  addCount(s.ByProtocol, protocol);
  addCount(s.ByTLSProtocol, tlsProtocol);
  addCount(s.ByTLSCipher, tlsCipher);
  addCount(s.ByTLSReused, tlsReused);
  addCount(s.ByServerPort, serverPort);
  addCount(s.ByLocation, location);
  addCount(s.ByPolicy, policy);
  addCount(s.ByUpstreamName, upstreamName);
  addCount(s.BySite, site);
  addCount(s.ByRoute, route);
  recordGeoAccessLocked(geoL);
  if (ev.Status >= 400) s.ErrorEvents += 1;
  if (ev.Status == 403) s.BlockedByWAF += 1;
  if (cacheStatus != "none") addCount(s.ByCacheStatus, cacheStatus);
  if (upstreamStatus != "none") addCount(s.ByUpstreamStatus, upstreamStatus);
  addSat(s.BytesSent, ev.BytesSent);
  addSat(s.BodyBytesSent, ev.BodyBytesSent);
  addSat(s.RequestLength, ev.RequestLength);
  observe(s.RequestTime, ev.RequestTime);
  observeCustom(s.RequestLengthHist, sizeBuckets, static_cast<double>(nonNeg64(ev.RequestLength)));
  observeCustom(s.BytesSentHist, sizeBuckets, static_cast<double>(nonNeg64(ev.BytesSent)));
  observeCustom(s.BodyBytesHist, sizeBuckets, static_cast<double>(nonNeg64(ev.BodyBytesSent)));
  s.LastEventAt = t;

  addHTTPSeries(httpSeries, server, method, klass, ev);
  addHTTPSeries(locationSeries, location, method, klass, ev);
  addHTTPSeries(policySeries, policy, method, klass, ev);

  if (hasUpstream) {
    seriesKey(keyBuf, upstreamAddr, upstreamStatus, klass);
    auto it = upstreamSeries.find(std::string_view(keyBuf));
    if (it == upstreamSeries.end()) {
      UpstreamSeries u;
      u.UpstreamAddr.assign(upstreamAddr);
      u.UpstreamStatus.assign(upstreamStatus);
      u.StatusClass = klass;
      u.UpstreamResponseTime = newHistogram();
      it = upstreamSeries.emplace(keyBuf, std::move(u)).first;
    }
    it->second.Requests += 1;
    if (hasUpstreamTime) {
      observe(it->second.UpstreamResponseTime, upstreamTime);
      observe(s.UpstreamTime, upstreamTime);
    }
  }

  // The oldest sample's storage is reused once the list is full, and its
  // texts move to `ev` in exchange for the event's own. Several
  // labels above are views into `ev`: ServerName is copied before Host is
  // moved out, the upstream status and address views are used up before
  // their members move, and the other views point into members that are not
  // moved or into constants.
  AccessSample& a = accessEvents.pushSlot();
  std::string_view ts = firstNonEmpty({ev.TS});
  if (ts.empty()) {
    a.Timestamp = formatRFC3339(t);
  } else {
    a.Timestamp.assign(ts);
  }
  a.RequestID = std::move(ev.RequestID);
  a.ServerName.assign(server);
  a.Host = std::move(ev.Host);
  a.RemoteAddr = std::move(ev.RemoteAddr);
  a.Method.assign(method);
  a.URI = std::move(ev.URI);
  a.RequestURI = std::move(ev.RequestURI);
  a.Args = std::move(ev.Args);
  a.Status = ev.Status;
  a.StatusClass = klass;
  a.RequestTime = ev.RequestTime;
  a.BytesSent = ev.BytesSent;
  a.RequestLength = ev.RequestLength;
  a.UpstreamAddr = std::move(ev.UpstreamAddr);
  a.UpstreamStatus = std::move(ev.UpstreamStatus);
  a.CacheStatus = std::move(ev.UpstreamCacheStatus);
  a.UserAgent = std::move(ev.UserAgent);
  a.SSLProtocol = tlsProtocol;
  a.SSLCipher.assign(tlsCipher);
  a.SSLReused = tlsReused;
  a.ServerPort.assign(serverPort);
  a.LocationName.assign(location);
  a.PolicyName.assign(policy);
  a.UpstreamName.assign(upstreamName);
  a.SiteName.assign(site);
  a.RouteName.assign(route);
  std::swap(a.Geo, geoInfo);
}

void State::RecordAccessParseError(const Error& err) {
  std::unique_lock lock(mu);
  access.ParseErrors += 1;
  if (err) access.LastError = err.message();
}

}  // namespace qv
