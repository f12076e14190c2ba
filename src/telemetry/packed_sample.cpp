/*
 * Expands a compact recent-list entry back into a full AccessSample. Tables of member pointers tie
 * a run of Field positions to the strings they fill, so a table's order must follow the enum,
 * while the numbers are copied one by one.
 */
#include "telemetry/packed_sample.h"

#include <array>
#include <string>

namespace qv {

namespace {

using S = PackedAccessSample;

// The event's own texts of an AccessSample, in field order from kRequestID.
constexpr std::array<std::string AccessSample::*, S::kCountryCode> kEventTexts = {
    &AccessSample::RequestID,    &AccessSample::ServerName,   &AccessSample::Host,         &AccessSample::RemoteAddr,
    &AccessSample::Method,       &AccessSample::URI,          &AccessSample::RequestURI,   &AccessSample::Args,
    &AccessSample::StatusClass,  &AccessSample::UpstreamAddr, &AccessSample::UpstreamStatus, &AccessSample::CacheStatus,
    &AccessSample::UserAgent,    &AccessSample::SSLProtocol,  &AccessSample::SSLCipher,    &AccessSample::SSLReused,
    &AccessSample::ServerPort,   &AccessSample::LocationName, &AccessSample::PolicyName,   &AccessSample::UpstreamName,
    &AccessSample::SiteName,     &AccessSample::RouteName};

// kCountryCode is 22 and kTimestamp 29, so the geo table must hold 7 entries. This checks the
// count; the order has to be kept by hand.
static_assert(S::kTimestamp - S::kCountryCode == kGeoTexts.size(), "the geo record's texts lie between");

}  // namespace

void PackedAccessSample::unpackInto(AccessSample& a) const {
  texts.unpackMembers(kTimestamp, a, std::array{&AccessSample::Timestamp});
  texts.unpackMembers(kRequestID, a, kEventTexts);
  a.Status = status;
  a.RequestTime = requestTime;
  a.BytesSent = bytesSent;
  a.RequestLength = requestLength;
  a.TextBytesOmitted = textBytesOmitted;
  texts.unpackMembers(kCountryCode, a.Geo, kGeoTexts);
}

}  // namespace qv
