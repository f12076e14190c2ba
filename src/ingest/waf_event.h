// One ModSecurity JSON audit transaction, its decoder, and the helpers that
// turn rule files, tags and messages into WAF breakdown keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "geo/geo_resolver.h"
#include "ingest/json_tree.h"
#include "ingest/labels.h"
#include "ingest/padded_line.h"

namespace qv {

// One rule match of a transaction.
struct RuleMessage {
  std::string RuleID;
  std::string Message;
  std::string Severity;  // normalised
  std::string File;
  std::string Line;
  std::string Data;
  std::vector<std::string> Tags;
  // The variable the rule matched, as a rule exclusion names it ("ARGS:q"),
  // read from details.match and details.data by ruleTarget; empty when they
  // name none. Never written to JSON.
  std::string Target;

  friend bool operator==(const RuleMessage&, const RuleMessage&) = default;
};

constexpr auto jsonMembers(const RuleMessage*) {
  using json::Empty;
  return std::tuple{json::member("rule_id", &RuleMessage::RuleID),
                    json::member("message", &RuleMessage::Message),
                    json::member("severity", &RuleMessage::Severity, Empty::Omit),
                    json::member("file", &RuleMessage::File, Empty::Omit),
                    json::member("line", &RuleMessage::Line, Empty::Omit),
                    json::member("data", &RuleMessage::Data, Empty::Omit),
                    json::member("tags", &RuleMessage::Tags, Empty::Omit)};
}

// One decoded audit transaction. Lists that received no element are empty
// and written as null (severities: left out).
struct WAFEvent {
  std::string ID;
  std::string Timestamp;
  std::string ClientIP;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string UserAgent;
  GeoInfo Geo;  // filled by the WAF recording
  int64_t HTTPCode = 0;
  bool Interrupted = false;
  std::string Action;  // "blocked" or "detected"
  std::vector<std::string> RuleIDs;
  std::vector<std::string> Categories;
  std::vector<std::string> Severities;
  int64_t AnomalyScore = 0;
  std::vector<RuleMessage> Messages;
  // Rule messages of the line left out: set for an over-long line decoded
  // from its cut text (AuditLineCut); 0 otherwise.
  // Rule messages the recent list's copy leaves out to fit its byte budget
  // (fitWAFEvent) are added to MessagesOmitted too.
  uint64_t MessagesOmitted = 0;
  // Bytes of the texts above the recent list's copy leaves out to fit its
  // byte budget: the ends of cut texts and the list entries dropped.
  uint64_t TextBytesOmitted = 0;
  std::string Raw;  // the whole input line; never written to JSON
  // Length of the raw line when the recent list's copy left it out (Raw is
  // then empty); never written to JSON.
  uint64_t RawBytesOmitted = 0;

  friend bool operator==(const WAFEvent&, const WAFEvent&) = default;
};

constexpr auto jsonMembers(const WAFEvent*) {
  using json::Empty;
  return std::tuple{json::member("id", &WAFEvent::ID),
                    json::member("timestamp", &WAFEvent::Timestamp),
                    json::member("client_ip", &WAFEvent::ClientIP),
                    json::member("host", &WAFEvent::Host),
                    json::member("method", &WAFEvent::Method),
                    json::member("uri", &WAFEvent::URI),
                    json::member("user_agent", &WAFEvent::UserAgent, Empty::Omit),
                    json::member("geo", &WAFEvent::Geo),
                    json::member("http_code", &WAFEvent::HTTPCode),
                    json::member("is_interrupted", &WAFEvent::Interrupted),
                    json::member("action", &WAFEvent::Action),
                    json::member("rule_ids", &WAFEvent::RuleIDs, Empty::Null),
                    json::member("categories", &WAFEvent::Categories, Empty::Null),
                    json::member("severities", &WAFEvent::Severities, Empty::Omit),
                    json::member("anomaly_score", &WAFEvent::AnomalyScore),
                    json::member("messages", &WAFEvent::Messages, Empty::Null),
                    json::member("messages_omitted", &WAFEvent::MessagesOmitted, Empty::Omit),
                    json::member("text_bytes_omitted", &WAFEvent::TextBytesOmitted, Empty::Omit)};
}

// Decodes one audit-log line (without its line end). Errors: the JSON
// decoder's message, "json: cannot unmarshal array into value of type object"
// for a top level that is not an object, and "missing transaction object".
// On error the event is empty.
Result<WAFEvent> ParseWAFAuditLine(std::string_view line);

// ParseWAFAuditLine into a caller-owned event reused from line to line: on
// success `ev` equals what ParseWAFAuditLine returns, and texts and lists
// keep their storage. The same errors; after an error the contents of `ev`
// are unspecified. `line` must not point into `ev`.
Error ParseWAFAuditLineInto(std::string_view line, WAFEvent& ev);

// ParseWAFAuditLineInto for a padded line, decoded in place: the same results.
Error ParseWAFAuditLineInto(PaddedLine line, WAFEvent& ev);

// The same decoding through the generic JSON tree only (slower); the fast
// decoder falls back to it and must always agree with it.
Result<WAFEvent> parseWAFAuditLineReference(std::string_view line);

// The first "Total Score: N" with N > 0 found in the texts, taken in order; 0 when none.
int64_t anomalyScoreFromMessage(const std::vector<std::string_view>& texts);

// Attack category of a CRS rule identifier by its first three characters ("other" when unknown).
std::string_view categoryFromRuleID(std::string_view ruleID);

// Attack category of a tag ("attack-sqli" gives "sqli"); empty for other tags.
std::string categoryFromTag(std::string_view tag);

// "2" for "paranoia-level/2"; empty for other tags.
std::string paranoiaLevelFromTag(std::string_view tag);

// paranoiaLevelFromTag of a tag folded by labels::foldTag, as a part of it.
std::string_view paranoiaLevelOfFolded(std::string_view folded);

// Readers of one generic JSON value; nullptr stands for an absent value.
// Text of a value: strings as is, numbers in shortest plain decimal, booleans
// "true"/"false", arrays and objects as compact JSON with sorted keys.
std::string str(const JSONValue* v);
// Integer of a value: numbers truncated toward zero, decimal strings parsed (clamped to int64).
int64_t intNum(const JSONValue* v);
// Boolean of a value: true, or a string "true", "1" or "yes" in any letter case.
bool boolVal(const JSONValue* v);
// Non-empty texts of an array's elements; empty for anything else.
std::vector<std::string> stringSlice(const JSONValue* v);

}  // namespace qv
