// The first half of recording an access event, which needs no lock: its
// labels, series keys and hash codes, and its recent-list entry.
#include "telemetry/prepared_access.h"

#include "base/string_hash.h"
#include "base/strings.h"
#include "base/text_cut.h"
#include "ingest/access_event.h"
#include "ingest/labels.h"

namespace qv {

void PreparedAccess::clearLabels() { slotTexts_.clear(); }

void PreparedAccess::set(Slot s, std::string_view text) {
  slotTexts_.add(s, text);
  hashes_[s] = hashText(text);
}

void PreparedAccess::setKey(Slot s, Slot a, Slot b, Slot c) {
  slotTexts_.addJoined(s, {a, b, c}, kSeriesKeySep);
  hashes_[s] = hashText(slotTexts_[s]);
}

void PreparedAccess::prepare(const AccessEvent& ev) {
  clearLabels();
  geoFinished_ = false;

  // Every label is copied into the pack at once, so one buffer serves them all.
  labels::LabelBuf buf;
  set(kStatus, labels::statusLabel(ev.Status, buf));
  set(kClass, labels::statusClassLabel(ev.Status, buf));
  set(kMethod, labels::methodLabel(ev.Method));
  set(kServer, labels::labelOr(firstNonEmpty({ev.ServerName, ev.Host}), "_"));
  set(kHost, labels::hostLabel(ev.Host, buf));
  set(kScheme, labels::schemeLabel(ev.Scheme));
  set(kProtocol, labels::protocolLabel(ev.Protocol));
  set(kTLSProtocol, labels::tlsProtocolLabel(ev.SSLProtocol, buf));
  set(kTLSCipher, labels::labelOr(ev.SSLCipher, "none"));
  set(kTLSReused, labels::tlsReusedLabel(ev.SSLSessionReused, buf));
  set(kServerPort, labels::labelOr(ev.ServerPort, "unknown"));
  set(kLocation, labels::labelOr(ev.LocationName, "unknown"));
  set(kPolicy, labels::labelOr(ev.PolicyName, "none"));
  set(kUpstreamName, labels::labelOr(ev.UpstreamName, "none"));
  set(kSite, labels::labelOr(ev.SiteName, "unknown"));
  set(kRoute, labels::labelOr(ev.RouteName, "unknown"));
  set(kCacheStatus, labels::labelOr(ev.UpstreamCacheStatus, "none"));
  set(kUpstreamStatus, labels::upstreamStatusLabel(ev.UpstreamStatus));

  const std::string_view rawUpstreamAddr = ev.UpstreamAddr;
  hasUpstream_ = passedUpstream(rawUpstreamAddr);
  hasUpstreamTime_ = false;
  upstreamTime_ = 0;
  set(kUpstreamAddr, hasUpstream_ ? labels::labelOr(rawUpstreamAddr, "none") : std::string_view());
  if (hasUpstream_) {
    const auto [t, ok] = parseNginxTime(ev.UpstreamResponseTime);
    upstreamTime_ = t;
    hasUpstreamTime_ = ok;
  }
  setKey(kHTTPKey, kServer, kMethod, kClass);
  setKey(kLocationKey, kLocation, kMethod, kClass);
  setKey(kPolicyKey, kPolicy, kMethod, kClass);
  if (hasUpstream_) {
    setKey(kUpstreamKey, kUpstreamAddr, kUpstreamStatus, kClass);
  } else {
    set(kUpstreamKey, std::string_view());
  }

  // The recent-list entry, built before the lock. Free texts are copied from
  // the event into the storage of an older entry (the list hands it back
  // when this one goes in); the geo record follows once the lookup finished,
  // the time when the event is recorded.
  PackedAccessSample& a = *sample_;
  using S = PackedAccessSample;
  PackedTexts<S::kFields>& t = a.texts;
  t.clear();
  TextBudget free(kSampleTextBytes);
  t.add(S::kRequestID, free.take(ev.RequestID));
  t.add(S::kServerName, view(kServer));
  t.add(S::kHost, free.take(ev.Host));
  t.add(S::kRemoteAddr, free.take(ev.RemoteAddr));
  t.add(S::kMethod, view(kMethod));
  t.add(S::kURI, free.take(ev.URI));
  t.add(S::kRequestURI, free.take(ev.RequestURI));
  t.add(S::kArgs, free.take(ev.Args));
  t.add(S::kStatusClass, view(kClass));
  t.add(S::kUpstreamAddr, free.take(ev.UpstreamAddr));
  t.add(S::kUpstreamStatus, free.take(ev.UpstreamStatus));
  t.add(S::kCacheStatus, free.take(ev.UpstreamCacheStatus));
  t.add(S::kUserAgent, free.take(ev.UserAgent));
  t.add(S::kSSLProtocol, view(kTLSProtocol));
  t.add(S::kSSLCipher, view(kTLSCipher));
  t.add(S::kSSLReused, view(kTLSReused));
  t.add(S::kServerPort, view(kServerPort));
  t.add(S::kLocationName, view(kLocation));
  t.add(S::kPolicyName, view(kPolicy));
  t.add(S::kUpstreamName, view(kUpstreamName));
  t.add(S::kSiteName, view(kSite));
  t.add(S::kRouteName, view(kRoute));
  a.textBytesOmitted = free.cut();
  a.status = ev.Status;
  a.requestTime = ev.RequestTime;
  a.bytesSent = ev.BytesSent;
  a.requestLength = ev.RequestLength;
}


void PreparedAccess::setGeoLabels() {
  const GeoInfo& g = geoRecord_;
  labels::LabelBuf buf;
  set(kCountry, labels::geoLabelInto(g.CountryCode, buf));
  set(kNetwork, labels::geoLabelInto(g.NetworkType, buf));
  set(kASN, labels::geoLabelInto(g.ASN, buf));
  set(kRegion, labels::geoLabelInto(g.Region, buf));
  sample_->texts.addMembers(PackedAccessSample::kCountryCode, g, kGeoTexts);
}

}  // namespace qv
