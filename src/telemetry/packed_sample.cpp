#include "telemetry/packed_sample.h"

#include "base/strings.h"

namespace qv {

void PackedAccessSample::addGeo(const GeoInfo& g) {
  add(kCountryCode, g.CountryCode);
  add(kCountryName, g.CountryName);
  add(kRegion, g.Region);
  add(kCity, g.City);
  add(kASN, g.ASN);
  add(kOrg, g.Org);
  add(kNetworkType, g.NetworkType);
}

void PackedAccessSample::unpackInto(AccessSample& a) const {
  setText(a.Timestamp, text(kTimestamp));
  setText(a.RequestID, text(kRequestID));
  setText(a.ServerName, text(kServerName));
  setText(a.Host, text(kHost));
  setText(a.RemoteAddr, text(kRemoteAddr));
  setText(a.Method, text(kMethod));
  setText(a.URI, text(kURI));
  setText(a.RequestURI, text(kRequestURI));
  setText(a.Args, text(kArgs));
  a.Status = Status;
  setText(a.StatusClass, text(kStatusClass));
  a.RequestTime = RequestTime;
  a.BytesSent = BytesSent;
  a.RequestLength = RequestLength;
  setText(a.UpstreamAddr, text(kUpstreamAddr));
  setText(a.UpstreamStatus, text(kUpstreamStatus));
  setText(a.CacheStatus, text(kCacheStatus));
  setText(a.UserAgent, text(kUserAgent));
  setText(a.SSLProtocol, text(kSSLProtocol));
  setText(a.SSLCipher, text(kSSLCipher));
  setText(a.SSLReused, text(kSSLReused));
  setText(a.ServerPort, text(kServerPort));
  setText(a.LocationName, text(kLocationName));
  setText(a.PolicyName, text(kPolicyName));
  setText(a.UpstreamName, text(kUpstreamName));
  setText(a.SiteName, text(kSiteName));
  setText(a.RouteName, text(kRouteName));
  setText(a.Geo.CountryCode, text(kCountryCode));
  setText(a.Geo.CountryName, text(kCountryName));
  setText(a.Geo.Region, text(kRegion));
  setText(a.Geo.City, text(kCity));
  setText(a.Geo.ASN, text(kASN));
  setText(a.Geo.Org, text(kOrg));
  setText(a.Geo.NetworkType, text(kNetworkType));
}

}  // namespace qv
