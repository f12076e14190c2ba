// One nginx access-log line in the agent's JSON schema, its decoder and the
// helpers that turn raw request attributes into bounded label values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ingest/padded_line.h"

namespace qv {

// Default schema identifier written by the nginx log_format of the agent.
inline constexpr std::string_view kAccessLogSchemaV2 = "palvex.quorvantil.access.v2";

// One decoded access-log line. Text is kept exactly as decoded; a missing
// member leaves the zero value.
struct AccessEvent {
  std::string Schema;
  std::string TS;
  std::string Msec;
  std::string RequestID;
  std::string ServerName;
  std::string Host;
  std::string RemoteAddr;
  std::string RealIP;
  std::string Method;
  std::string Scheme;
  std::string Protocol;
  std::string URI;
  std::string RequestURI;
  std::string Args;
  int64_t Status = 0;
  int64_t RequestLength = 0;
  int64_t BytesSent = 0;
  int64_t BodyBytesSent = 0;
  double RequestTime = 0;
  std::string UpstreamAddr;
  std::string UpstreamStatus;
  std::string UpstreamConnectTime;
  std::string UpstreamHeaderTime;
  std::string UpstreamResponseTime;
  std::string UpstreamCacheStatus;
  std::string UserAgent;
  std::string Referer;
  std::string SSLProtocol;
  std::string SSLCipher;
  std::string SSLSessionReused;
  std::string ServerPort;
  std::string LocationName;
  std::string PolicyName;
  std::string UpstreamName;
  std::string SiteName;
  std::string RouteName;
  std::string RequestBodySampled;

  friend bool operator==(const AccessEvent&, const AccessEvent&) = default;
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
// does not set is back at its zero value (texts cleared, their capacity kept),
// so a loop over many lines allocates only when a text outgrows its earlier
// capacity. The same errors as ParseAccessLine; after an error the contents
// of `ev` are unspecified. `line` must not point into `ev`'s own texts.
Error ParseAccessLineInto(std::string_view line, std::string_view expectedSchema, AccessEvent& ev);

// ParseAccessLineInto for a padded line, decoded in place: the same results.
Error ParseAccessLineInto(PaddedLine line, std::string_view expectedSchema, AccessEvent& ev);

// Decodes one line into an AccessEvent without the schema check.
Result<AccessEvent> decodeAccessEvent(std::string_view line);

// The same decoding through the generic JSON tree only (slower); the fast
// decoder falls back to it and must always agree with it.
Result<AccessEvent> decodeAccessEventReference(std::string_view line);

// Upper-cased method: GET, PUT, HEAD, POST, PATCH, DELETE, OPTIONS, else "OTHER" ("UNKNOWN" when empty).
std::string normalizeMethod(std::string_view s);

// Lower-cased host without its port, bounded like every label ("none" when empty or "-").
std::string normalizeHost(std::string_view s);

// "http", "https", "other" or "unknown".
std::string normalizeScheme(std::string_view s);

// "HTTP_1.0", "HTTP_1.1", "HTTP_2.0", "HTTP_3.0", "HTTP_2", "HTTP_3", "other" or "unknown".
std::string normalizeProtocol(std::string_view s);

// First status of a comma-separated upstream status list ("none" when empty or "-").
std::string normalizeUpstreamStatus(std::string_view s);

// Trimmed label cut to 96 bytes; "none" for an empty text or "-".
std::string normalizeLabel(std::string_view s);

// First number of an nginx time list such as "-, 0.020"; found is false when none parses.
std::pair<double, bool> parseNginxTime(std::string_view s);

}  // namespace qv
