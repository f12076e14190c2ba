#include "ingest/waf_event.h"

namespace qv {

Result<WAFEvent> ParseWAFAuditLine(std::string_view) { return {WAFEvent{}, Error::make("not implemented")}; }
int64_t anomalyScoreFromMessage(const std::vector<std::string_view>&) { return 0; }
std::string categoryFromRuleID(std::string_view) { return "other"; }
std::string categoryFromTag(std::string_view) { return ""; }
std::string normalizeSeverity(std::string_view) { return ""; }
std::string normalizeRuleFile(std::string_view) { return "unknown"; }
std::string normalizeTagLabel(std::string_view) { return ""; }
std::string paranoiaLevelFromTag(std::string_view) { return ""; }
std::string str(const JSONValue*) { return ""; }
int64_t intNum(const JSONValue*) { return 0; }
bool boolVal(const JSONValue*) { return false; }
std::vector<std::string> stringSlice(const JSONValue*) { return {}; }

}  // namespace qv
