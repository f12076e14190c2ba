// One nginx access-log line in the agent's JSON schema, its decoder and the
// helpers that turn raw request attributes into bounded label values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "ingest/padded_line.h"

namespace qv {

// Default schema identifier written by the nginx log_format of the agent.
inline constexpr std::string_view kAccessLogSchemaV2 = "palvex.quorvantil.access.v2";

// One decoded access-log line. Text is kept exactly as decoded; a missing
// member leaves the zero value. A decoded event keeps its line once, in
// Storage, and its texts point into it.
struct AccessEvent {
  Text Schema;
  Text TS;
  Text Msec;
  Text RequestID;
  Text ServerName;
  Text Host;
  Text RemoteAddr;
  Text RealIP;
  Text Method;
  Text Scheme;
  Text Protocol;
  Text URI;
  Text RequestURI;
  Text Args;
  int64_t Status = 0;
  int64_t RequestLength = 0;
  int64_t BytesSent = 0;
  int64_t BodyBytesSent = 0;
  double RequestTime = 0;
  Text UpstreamAddr;
  Text UpstreamStatus;
  Text UpstreamConnectTime;
  Text UpstreamHeaderTime;
  Text UpstreamResponseTime;
  Text UpstreamCacheStatus;
  Text UserAgent;
  Text Referer;
  Text SSLProtocol;
  Text SSLCipher;
  Text SSLSessionReused;
  Text ServerPort;
  Text LocationName;
  Text PolicyName;
  Text UpstreamName;
  Text SiteName;
  Text RouteName;
  Text RequestBodySampled;

  // The decoded line that borrowed texts point into (storage, not part of
  // the value: equality compares the members above only).
  TextStore Storage;

  // Provided rather than defaulted: a value-initialised event (as in
  // Result<AccessEvent>) then skips zeroing all its bytes before the members
  // get their initial values.
  AccessEvent() noexcept {}
  ~AccessEvent() = default;
  // Copies keep the texts in one store as well.
  AccessEvent(const AccessEvent& o);
  AccessEvent(AccessEvent&& o) noexcept;
  AccessEvent& operator=(const AccessEvent& o);
  AccessEvent& operator=(AccessEvent&& o) noexcept;

  // Bytes of the event's texts, owned or borrowed.
  size_t textBytes() const;

  friend bool operator==(const AccessEvent& a, const AccessEvent& b);
};

// Decodes one access-log line (without its line end) and checks its schema
// identifier against `expectedSchema` (no check when that is empty).
// Error texts (one line each):
//   "unexpected end of JSON input"
//   "invalid character 'x' looking for beginning of value" (and similar syntax errors)
//   "json: cannot unmarshal string into field AccessEvent.status of type int64"
//   "json: cannot unmarshal number 1.5 into field AccessEvent.status of type int64"
//   "json: cannot unmarshal array into value of type AccessEvent"
//   "unexpected access log schema \"v1\", expected \"v2\""
Result<AccessEvent> ParseAccessLine(std::string_view line, std::string_view expectedSchema);

// ParseAccessLine into a caller-owned event that is reused from line to line.
// On success `ev` equals what ParseAccessLine returns: every member the line
// does not set is back at its zero value, and the line is copied into the
// event's store, which keeps its storage, so a loop over many lines
// allocates only when a line outgrows the longest before it. The same errors
// as ParseAccessLine; after an error the contents of `ev` are unspecified.
// `line` must not point into `ev` (its texts or its store).
Error ParseAccessLineInto(std::string_view line, std::string_view expectedSchema, AccessEvent& ev);

// ParseAccessLineInto for a line of a padded batch, decoded where it lies:
// the event's texts may borrow the line's bytes, so the caller keeps them in
// place and unchanged for as long as it reads the event (a copy of the event
// owns its texts; a moved event keeps borrowing).
Error ParseAccessLineInto(PaddedLine line, std::string_view expectedSchema, AccessEvent& ev);

// Decodes one line into an AccessEvent without the schema check.
Result<AccessEvent> decodeAccessEvent(std::string_view line);

// The same decoding through the generic JSON tree only (slower); the fast
// decoder falls back to it and must always agree with it.
Result<AccessEvent> decodeAccessEventReference(std::string_view line);

// First number of an nginx time list such as "-, 0.020"; found is false when none parses.
std::pair<double, bool> parseNginxTime(std::string_view s);

// True when nginx passed the request to an upstream: its upstream_addr is
// neither empty nor "-".
inline bool passedUpstream(std::string_view upstreamAddr) { return !upstreamAddr.empty() && upstreamAddr != "-"; }

// True when an upstream status label (possibly listing several attempts)
// denotes a failed exchange: any 5xx or "0" attempt, or the label "none" or "-".
bool upstreamStatusIsFailure(std::string_view status);

}  // namespace qv
